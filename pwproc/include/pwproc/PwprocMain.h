#pragma once

namespace pwproc {

// pwproc from its command line to its exit status: the start-up it shares with jackproc, the
// filter node "TARNIX LUMATREK.ZT" with two input and two output ports, the main loop until
// SIGINT or SIGTERM, or until the connection to the PipeWire daemon is lost, and the ordered
// shutdown. 0 after a normal end, the help and the version; 1 after an option error or a
// failed check of the library's format; 255 (returned as -1) when PipeWire cannot be reached
// or the connection to it is lost.
//
// Threads: the main thread runs everything here, the PipeWire main loop included. PipeWire's
// real-time data thread runs the process callback, which makes and replaces the processing
// instance (FilterProcessCore); main touches that instance only after the filter is
// destroyed. An ordinary thread prints what the callback logs, and each instance has the
// library's update thread. The signal handler only sets the quit flag and wakes the main
// loop through a descriptor it watches; the watch on the daemon connection quits the loop
// from the loop itself.
int RunPwproc(int argc, char *argv[]);

} // namespace pwproc
