#include "webfront/Signals.h"

#include <cerrno>
#include <signal.h>
#include <time.h>

namespace webfront {
namespace {

constinit QuitFlag gQuit{0};

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

void HandleSignal(int signal) { OnSignal(signal); }

} // namespace

QuitFlag &ProgramQuitFlag() noexcept { return gQuit; }

void InstallSignalHandlers() {
  SetAction(SIGTERM, HandleSignal);
  SetAction(SIGINT, HandleSignal);
}

void OnSignal(int /*signal*/) noexcept {
  SetAction(SIGABRT, SIG_DFL);
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
  gQuit.store(1, std::memory_order_relaxed);
}

void WaitForQuit(const QuitFlag &flag) {
  while (flag.load(std::memory_order_relaxed) == 0) {
    timespec left{1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}

} // namespace webfront
