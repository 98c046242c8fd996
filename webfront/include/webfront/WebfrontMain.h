#pragma once

namespace webfront {

// webfront from its command line to its exit status: logging, the environment, the options,
// the processing library's web server for the processing instance at the configured address
// and JSON port, the wait for SIGINT or SIGTERM and the stop. The exit status is the stop's
// result; 0 after help and version, 1 after an option error.
//
// Threads: everything here runs on the calling (main) thread, which sleeps in one-second steps
// until the signal handler sets the quit flag. The library serves HTTP, HTTPS and the link to
// the processing instance on threads of its own; nothing of the program is shared with them.
int RunWebfront(int argc, char *argv[]);

} // namespace webfront
