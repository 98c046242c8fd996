#pragma once

#include <cstdint>

namespace engine {

// Rate limit of one category of warnings on the packet path: at most five lines in a fixed
// window of ten seconds. The first event past the limit writes a suspend line instead of its
// own; the first event after the window reports how many were left out, then writes its own.
// Windows are fixed, not sliding: a new one starts with the first event after the last ended.
//
// The caller reads the clock and passes the reading, so the limiter works on any clock and
// tests never wait through a window. Real-time safe: no allocation, no lock.
struct LogLimiter {
  static constexpr std::int64_t kWindowNanoseconds = 10'000'000'000;
  static constexpr std::uint32_t kLinesPerWindow = 5;

  // What one event writes, in this order: the skipped line (when skippedLine is not 0, with
  // that count), the event's own line, the suspend line.
  struct Decision {
    std::uint32_t skippedLine = 0;
    bool eventLine = false;
    bool suspendLine = false;
  };

  // Counts one event at nowNanoseconds (a monotonic reading; 0 is taken as "no window yet").
  Decision Step(std::int64_t nowNanoseconds) noexcept;

  std::int64_t windowStart = 0;    // monotonic nanoseconds; 0 = no window yet
  std::uint32_t linesInWindow = 0; // lines written in the current window
  std::uint32_t skipped = 0;       // events not written in the current window
  std::uint32_t skippedBefore = 0; // skipped as it was when the current event arrived
};

} // namespace engine
