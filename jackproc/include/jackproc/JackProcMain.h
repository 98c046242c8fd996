#pragma once

namespace jackproc {

// The whole program: the start-up the front-ends share, the JACK client, the wait for the
// quit flag in steps of one second, and the shutdown (client closed before the instance is
// stopped). Returns the exit status: 0 after a normal end (a signal, or the JACK server going
// away), the help or the version; 1 after an option error, a failed format check or a failed
// JACK set-up.
int RunJackProc(int argc, char *argv[]);

} // namespace jackproc
