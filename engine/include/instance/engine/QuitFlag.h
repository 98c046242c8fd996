#pragma once

#include <atomic>
#include <cstdint>

namespace engine {

// The program's stop request: one byte, set by signal handlers, election callbacks and the
// JACK shutdown callback, polled by run loops. A lock-free atomic byte used with relaxed
// order compiles to plain byte loads and stores, is safe to touch from a signal handler and
// is not a data race for other threads. It orders nothing else: a poller sees the request
// eventually and acts on it; no data travels with it.
using QuitFlag = std::atomic<std::uint8_t>;

static_assert(QuitFlag::is_always_lock_free, "the quit flag is written from signal handlers");

inline void SetQuit(QuitFlag &flag) noexcept { flag.store(1, std::memory_order_relaxed); }

inline bool QuitRequested(const QuitFlag &flag) noexcept {
  return flag.load(std::memory_order_relaxed) != 0;
}

} // namespace engine
