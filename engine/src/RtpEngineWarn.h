#pragma once

#include "engine/RtpEngine.h"

#include <plog/Log.h>

namespace engine {

// Packet thread. One event of a rate-limited category: its line when the limiter lets it
// through, framed by the category's skipped and suspend lines, all at the line's severity.
// The event is counted even when the real-time logger filters that severity out.
template <typename WriteLine>
void RtpEngine::Warn(LogLimiter &limiter, const char *category, WriteLine &&writeLine,
                     plog::Severity severity) {
  const LogLimiter::Decision decision = limiter.Step(clock_.MonotonicNanoseconds());
  if (decision.skippedLine != 0) {
    LOG_RT(severity) << "(" << category << ": skipped " << decision.skippedLine << " logs)";
  }
  if (decision.eventLine) {
    writeLine();
  }
  if (decision.suspendLine) {
    LOG_RT(severity) << "(" << category << ": too much logs, suspending...)";
  }
}

} // namespace engine
