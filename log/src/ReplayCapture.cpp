#include "ReplayAppender.h"
#include "ReplayRing.h"

#include "plog/Logger.h"
#include "plog/ReplayRecord.h"
#include "plog/ReplayRing.h"

extern "C" void StartReplayCapture(void) {
  using namespace plog;
  detail::ReplayRing &ring = detail::replayRing();
  if (ring.capturing()) {
    return;
  }
  static constinit detail::ReplayAppender appender;
  const Logger<0> *console = get<0>();
  init<1>(console != nullptr ? console->getMaxSeverity() : none, &appender);
  ring.start();
}

std::size_t plog::detail::DrainReplayRingCounting() noexcept {
  ReplayRing &ring = replayRing();
  if (!ring.capturing() || get<0>() == nullptr) {
    return 0;
  }
  std::size_t written = 0;
  ReplayEntry entry;
  while (ring.tryPop(entry)) {
    ++written;
    // Logger 0's maximum at drain time decides whether the line is printed.
    if (Logger<0> *console = get<0>()) {
      try {
        console->write(ReplayRecord(entry));
      } catch (...) {
        // A line that cannot be written is lost; the ring goes on draining.
      }
    }
  }
  return written;
}

extern "C" void DrainReplayRing(void) { (void)plog::detail::DrainReplayRingCounting(); }

extern "C" std::uint64_t GetReplayDropCount(void) { return plog::detail::replayRing().dropCount(); }
