/*
 * Rate-limits log lines per time window: each Step call decides whether an event is written,
 * whether a suspension notice is written, and how many events the line reports as skipped.
 */
#include "engine/LogLimiter.h"

namespace engine {

LogLimiter::Decision LogLimiter::Step(std::int64_t nowNanoseconds) noexcept {
  Decision decision;
  skippedBefore = skipped;
  // A zero windowStart opens the first window without reporting skips.
  if (windowStart == 0) {
    skippedBefore = 0;
    windowStart = nowNanoseconds;
    if (linesInWindow < kLinesPerWindow) {
      ++linesInWindow;
      decision.eventLine = true;
    } else {
      ++skipped;
      decision.suspendLine = true;
    }
    return decision;
  }
  // An expired window restarts holding this line and reports what the old window suppressed.
  if (nowNanoseconds - windowStart >= kWindowNanoseconds) {
    skipped = 0;
    windowStart = nowNanoseconds;
    linesInWindow = 1;
    decision.skippedLine = skippedBefore;
    decision.eventLine = true;
    return decision;
  }
  if (linesInWindow >= kLinesPerWindow) {
    ++skipped;
    // Only the first suppressed event of a window says so.
    decision.suspendLine = skippedBefore == 0;
    return decision;
  }
  ++linesInWindow;
  decision.skippedLine = skippedBefore;
  decision.eventLine = true;
  return decision;
}

} // namespace engine
