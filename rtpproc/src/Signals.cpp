#include "rtpproc/Signals.h"

#include "cli/StopSignals.h"

#include <signal.h>

namespace rtpproc {
namespace {

constinit engine::QuitFlag gQuit{0};

void HandleSignal(int signal) { OnSignal(signal); }

} // namespace

engine::QuitFlag &ProgramQuitFlag() noexcept { return gQuit; }

void InstallSignalHandlers() {
  // A closed output (raw mode's reader gone) is an error of the write, which ends the run
  // with its line and status, not a silent end of the process.
  signal(SIGPIPE, SIG_IGN);
  cli::InstallStopHandler(HandleSignal);
}

void OnSignal(int /*signal*/) noexcept {
  cli::RestoreDefaultStopActions();
  engine::SetQuit(gQuit);
}

} // namespace rtpproc
