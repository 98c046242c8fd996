#include "rtpproc/Signals.h"

#include <signal.h>

namespace rtpproc {
namespace {

constinit engine::QuitFlag gQuit{0};

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

void HandleSignal(int signal) { OnSignal(signal); }

} // namespace

engine::QuitFlag &ProgramQuitFlag() noexcept { return gQuit; }

void InstallSignalHandlers() {
  // A closed output (raw mode's reader gone) is an error of the write, which ends the run
  // with its line and status, not a silent end of the process.
  SetAction(SIGPIPE, SIG_IGN);
  SetAction(SIGTERM, HandleSignal);
  SetAction(SIGINT, HandleSignal);
}

void OnSignal(int /*signal*/) noexcept {
  SetAction(SIGABRT, SIG_DFL);
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
  engine::SetQuit(gQuit);
}

} // namespace rtpproc
