#pragma once

#include <atomic>
#include <cstdint>

namespace engine {

// The time (CLOCK_MONOTONIC, nanoseconds) until which an engine may send what it processes,
// granted by someone outside the engine and moved on by them: rtpproc's leader election,
// which may be overtaken by another process at that time. The packet path reads it before
// each packet it sends, so that a process that was frozen or starved past it sends nothing
// of what piled up meanwhile, whatever the thread that grants it has or has not done yet.
// A lock-free atomic read with relaxed order: nothing else travels with it.
using SendDeadline = std::atomic<std::int64_t>;

static_assert(SendDeadline::is_always_lock_free, "the packet path reads it");

// Real-time: true while now (the same clock) is before the deadline.
inline bool MaySend(const SendDeadline &deadline, std::int64_t now) noexcept {
  return now < deadline.load(std::memory_order_relaxed);
}

} // namespace engine
