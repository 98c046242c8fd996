/*
 * Runs the program: installs signal handlers, reads settings from the environment and then the
 * options, applies the verbosity, starts the web server, and waits for a stop signal before
 * stopping it.
 */
#include "webfront/WebfrontMain.h"

#include "plog/Logger.h"
#include "plog/ProgramLogging.h"
#include "webfront/CommandLine.h"
#include "webfront/RemoteWebserver.h"
#include "webfront/Signals.h"

namespace webfront {
namespace {

// How long the web server's stop may take, in milliseconds.
constexpr int kStopTimeLimit = 5000;

} // namespace

int RunWebfront(int argc, char *argv[]) {
  InstallSignalHandlers();
  plog::SetUpConsoleLogging(plog::info);

  Settings settings;
  ReadEnvironment(settings);
  // A status from option reading (help, version or an option error) ends the program before any
  // server starts.
  if (const std::optional<int> status = ReadOptions(argc, argv, settings)) {
    return *status;
  }
  plog::get<0>()->setMaxSeverity(settings.verbosity);

  const std::optional<WebserverHandle> server = StartRemoteWebserver(settings);
  if (!server) {
    return 1;
  }
  WaitForQuit(ProgramQuitFlag());
  // The exit status is the library's stop result, with up to 5000 ms allowed.
  return lumatrek_Webserver_Stop(*server, kStopTimeLimit);
}

} // namespace webfront
