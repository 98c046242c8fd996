#pragma once

namespace cli {

// Installs handler for SIGTERM, then SIGINT, without SA_RESTART: a blocking call that a
// signal interrupts returns, so a waiting main thread sees the stop at once.
void InstallStopHandler(void (*handler)(int));

// Async-signal-safe, for the handler's first step: SIGABRT, SIGINT and SIGTERM back to their
// default action, so that a second signal ends the process at once.
void RestoreDefaultStopActions() noexcept;

} // namespace cli
