#pragma once

// Logging set-up of the programs, on the main thread before any other thread logs.
//
// rtpproc, pwproc and jackproc:
//   SetUpProgramLogging();            first thing in main
//   ... environment and options ...
//   ApplyLogVerbosity(verbosity);     after the options (plog/ApplyLogVerbosity.h, log_bridges)
//   ReplayDrainThread drain;          prints what the real-time threads log
//   ... run; stop the real-time threads; drain.stop() ...
// webfront: SetUpConsoleLogging(plog::info), then plog::get<0>()->setMaxSeverity(...).

#include "plog/Severity.h"

namespace plog {

// Logger 0 with the process-wide colour console appender on standard error (the terminal
// test happens on the first call) as its only appender; a later call keeps the maximum.
void SetUpConsoleLogging(Severity maxSeverity);

// The console logger at WARN, the replay capture (logger 1 at the same maximum), then
// both loggers at INFO, ready for the environment and options to be read.
void SetUpProgramLogging();

} // namespace plog
