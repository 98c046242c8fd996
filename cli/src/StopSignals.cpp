/*
 * Sets signal dispositions through sigaction with an empty mask and no flags, both for the stop
 * handler and for restoring default actions.
 */
#include "cli/StopSignals.h"

#include <signal.h>

namespace cli {
namespace {

void SetAction(int signal, void (*handler)(int)) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Zero flags leave out SA_RESTART, so interrupted calls fail with EINTR.
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

} // namespace

void InstallStopHandler(void (*handler)(int)) {
  SetAction(SIGTERM, handler);
  SetAction(SIGINT, handler);
}

void RestoreDefaultStopActions() noexcept {
  SetAction(SIGABRT, SIG_DFL);
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
}

} // namespace cli
