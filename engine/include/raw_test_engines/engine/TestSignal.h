#pragma once

#include <array>
#include <cstdint>

namespace engine {

// The test engine's signals, one block of 64 interleaved stereo frames at a time, with the
// block time kept in single precision as the profiling runs have always counted it (so 10 s
// are 7501 blocks, not 7500).
//
// Types: 1 one second of 1 kHz sine then silence; 2 about one second of silence, one stereo
// impulse of level 2 with opposite signs (+2 left, -2 right), then silence; 3 the lookahead
// pattern; 4 random values in [-1, 1); any other a continuous 1 kHz sine of amplitude 1.
//
// Real-time: Fill and Advance allocate nothing and take no lock. Type 4 calls rand(), so
// only one thread should generate random blocks at a time.
class TestSignal {
public:
  static constexpr unsigned kBlockFrames = 64;
  static constexpr unsigned kLookaheadSize = 113;

  explicit TestSignal(std::int32_t type) noexcept;

  // Start time of the next block, in seconds. From 32768 s on it no longer advances.
  float Time() const noexcept { return time_; }
  // Writes the next block: 2 x kBlockFrames floats.
  void Fill(float *block) noexcept;
  // Moves the time on by one block.
  void Advance() noexcept;

  const std::array<float, kLookaheadSize> &LookaheadTable() const noexcept { return lookahead_; }

private:
  void FillSine(float *block) const noexcept;
  void FillLookahead(float *block) noexcept;

  std::int32_t type_;
  float time_ = 0.0f;
  bool impulseDone_ = false;
  std::array<float, kLookaheadSize> lookahead_{};
};

} // namespace engine
