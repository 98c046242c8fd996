#pragma once

namespace rtpproc {

// rtpproc from its command line to its exit status: settings, logging, the engine of the
// chosen mode, the run until the input ends or a signal arrives, and the ordered shutdown.
// 0 for help and version, and after a run that ended normally: the end of the raw input, a
// quit request, the end of a test, a quit while waiting for leadership; 1 for a bad option or
// environment value; 255 (returned as -1) when the configuration stops the program, when the
// engine or its instance could not start, and when a failure ended the run (a receive loop
// error, a raw read error, an output that fails).
//
// Threads: everything here runs on the calling (main) thread, which also receives, processes
// and sends all audio inside the engine's run. Besides it run the engine's instance worker,
// the library's threads, and an ordinary thread that prints what the real-time path logged.
int RunProcessor(int argc, char *argv[]);

} // namespace rtpproc
