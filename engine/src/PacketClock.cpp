/*
 * Supplies one shared system clock giving monotonic nanoseconds and the RTP library's current
 * wall-clock time.
 */
#include "engine/PacketClock.h"

#include <ctime>

namespace engine {

namespace {

class SystemPacketClock final : public PacketClock {
public:
  std::int64_t MonotonicNanoseconds() const noexcept override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds scaled to nanoseconds plus the nanosecond part: 2 s and 500 ns give
    // 2000000500.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  rtp::RTPTime WallClock() const noexcept override { return rtp::RTPTime::CurrentTime(); }
};

} // namespace

const PacketClock &PacketClock::System() noexcept {
  static const SystemPacketClock clock;
  return clock;
}

} // namespace engine
