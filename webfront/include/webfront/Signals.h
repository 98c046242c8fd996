#pragma once

#include <atomic>
#include <cstdint>

namespace webfront {

// The stop request: one byte, written by the signal handler and read by the wait loop. A
// lock-free atomic byte used with relaxed order is a plain byte store and load, safe in a
// signal handler; it carries no other data.
using QuitFlag = std::atomic<std::uint8_t>;
static_assert(QuitFlag::is_always_lock_free, "the quit flag is written from a signal handler");

QuitFlag &ProgramQuitFlag() noexcept;

// Installs OnSignal for SIGTERM, then SIGINT, without restarting interrupted calls.
void InstallSignalHandlers();

// Async-signal-safe: puts SIGABRT, SIGINT and SIGTERM back to their default action, so that a
// second signal ends the process at once, then sets the quit flag.
void OnSignal(int signal) noexcept;

// Sleeps in steps of one second until the flag is set; a signal that interrupts a step does
// not shorten it, so the flag is read once a second.
void WaitForQuit(const QuitFlag &flag);

} // namespace webfront
