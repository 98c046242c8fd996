/*
 * Sets a process-wide quit flag from the stop signals and lets the main thread poll it until set.
 */
#include "webfront/Signals.h"

#include "cli/StopSignals.h"

#include <cerrno>
#include <time.h>

namespace webfront {
namespace {

constinit QuitFlag gQuit{0};

void HandleSignal(int signal) { OnSignal(signal); }

} // namespace

QuitFlag &ProgramQuitFlag() noexcept { return gQuit; }

void InstallSignalHandlers() { cli::InstallStopHandler(HandleSignal); }

void OnSignal(int /*signal*/) noexcept {
  cli::RestoreDefaultStopActions();
  gQuit.store(1, std::memory_order_relaxed);
}

void WaitForQuit(const QuitFlag &flag) {
  // nanosleep interrupted by a signal resumes with the remaining time, so a newly set flag is
  // noticed only when the current second is over.
  while (flag.load(std::memory_order_relaxed) == 0) {
    timespec left{1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}

} // namespace webfront
