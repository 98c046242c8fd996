#pragma once

#include "engine/QuitFlag.h"

namespace rtpproc {

// The program's stop request, set by the signal handler (and by the election's stop
// callback), polled by the engine's run loop and by main. It lives for the whole process,
// also while static destruction runs, since a late election callback may still set it.
engine::QuitFlag &ProgramQuitFlag() noexcept;

// Ignores SIGPIPE, then installs OnSignal for SIGTERM and SIGINT. Interrupted system calls
// are not restarted, so a blocking call of the thread that takes the signal returns.
void InstallSignalHandlers();

// Async-signal-safe: puts SIGABRT, SIGINT and SIGTERM back to their default action, so that
// a second signal ends the process at once, and sets the quit flag. Everything else the stop
// needs (breaking the election included) happens on the main thread once it sees the flag.
void OnSignal(int signal) noexcept;

} // namespace rtpproc
