#pragma once

#include "testsupport/CommandLineArgs.h"
#include "testsupport/LogCapture.h"

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// What one run of a program's settings stage did: its result, the settings it filled, what it
// wrote on its output and error streams, and its log lines (as LogRecorder::Texts gives them).
template <class Settings> struct StageRun {
  std::optional<int> status;
  Settings settings;
  std::string out;
  std::string err;
  std::vector<std::string> log;
};

// Runs a settings stage as main would, invoked as program with args, in an environment of the
// test's own: stage(argc, argv, settings, io) with an Io (the program's SettingsIo) whose env,
// out and err the run holds; the stage may set the rest of io before it uses it.
template <class Settings, class Io, class Stage>
StageRun<Settings> RunSettingsStage(const char *program,
                                    const std::map<std::string, std::string> &env,
                                    const std::vector<std::string> &args, Stage stage) {
  LogCapture<> capture;
  const FakeEnvironment environment{env};
  std::ostringstream out;
  std::ostringstream err;
  Arguments arguments(program, args);
  Io io;
  io.env = environment.Lookup();
  io.out = &out;
  io.err = &err;
  StageRun<Settings> run;
  run.status = stage(arguments.argc(), arguments.argv(), run.settings, io);
  run.out = out.str();
  run.err = err.str();
  run.log = capture.Texts();
  return run;
}

} // namespace testsupport
