#pragma once

#include <rtp/RTPTime.h>

#include <cstdint>

namespace engine {

// The clocks the RTP packet path reads: a monotonic clock for everything it decides (the
// warning limiters, the send deadline, the end of a stream), and the wall clock that the
// transport also stamps received packets with, for the handling delay it reports.
// The engine is given one so that tests can move time on without waiting. Both readings are
// real-time safe.
class PacketClock {
public:
  virtual ~PacketClock() = default;

  virtual std::int64_t MonotonicNanoseconds() const noexcept = 0;
  virtual rtp::RTPTime WallClock() const noexcept = 0;

  // CLOCK_MONOTONIC and the RTP layer's wall clock; lives as long as the process.
  static const PacketClock &System() noexcept;
};

} // namespace engine
