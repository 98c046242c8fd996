#pragma once

#include <cstdint>

namespace engine {

// How long a stream may go without a packet before it counts as ended, on the monotonic
// clock. Packets come late by tens of milliseconds on a loaded network or host, and in
// bursts after a stall; a silence that may end a stream must be clearly longer than any of
// that, or the processing of a stream that still flows would depend on when its packets
// came. 250 ms is two and a half times the 100 ms that a flowing stream must ride out, and
// longer than the 200 ms the receive socket is sized to hold while the engine is held up;
// at the end of a stream the last few milliseconds of audio wait that long, after silence.
class StreamSilence {
public:
  static constexpr std::int64_t kDefaultNanoseconds = 250'000'000;

  // A length of 0 or less ends a stream at once; INT64_MAX never.
  void SetLength(std::int64_t nanoseconds) noexcept { length_ = nanoseconds; }
  // A packet of the stream came at now.
  void Heard(std::int64_t now) noexcept { lastHeard_ = now; }
  // Nanoseconds from now until the silence ends the stream; 0 once it has.
  std::int64_t Left(std::int64_t now) const noexcept {
    const std::int64_t quiet = now - lastHeard_;
    return quiet >= length_ ? 0 : length_ - quiet;
  }

private:
  std::int64_t length_ = kDefaultNanoseconds;
  std::int64_t lastHeard_ = 0;
};

} // namespace engine
