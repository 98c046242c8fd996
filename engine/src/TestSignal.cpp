#include "engine/TestSignal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace engine {

namespace {

// 64 frames at 48000 Hz, and the span from the first frame of a block to its last.
constexpr float kBlockSeconds = 0.0013333333f;
constexpr double kBlockSpanSeconds = 0.0013125;
constexpr float kTwoPiKilohertz = 6283.1855f;
// 749/750 s: the first 749 blocks start before it when the time is summed in floats.
constexpr float kLastSecondBlock = 0.99866664f;
constexpr float kImpulseLevel = 2.0f;

// A float with the sign and exponent of 2.0 and 23 random mantissa bits lies in [2, 4).
float RandomSample() noexcept {
  const std::uint32_t bits = 0x40000000u | (static_cast<std::uint32_t>(std::rand()) & 0x7fffffu);
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value - 3.0f;
}

} // namespace

TestSignal::TestSignal(std::int32_t type) noexcept : type_(type) {
  // A lone overshoot pair in a run of -1: a limiter without enough lookahead lets it through.
  std::fill(lookahead_.begin(), lookahead_.end(), -1.0f);
  lookahead_[71] = 1.11f;
  lookahead_[72] = -1.11f;
  lookahead_[73] = 1.0f;
}

void TestSignal::Fill(float *block) noexcept {
  switch (type_) {
  case 1:
    if (time_ < kLastSecondBlock) {
      FillSine(block);
    } else {
      std::fill(block, block + 2 * kBlockFrames, 0.0f);
    }
    break;
  case 2:
    std::fill(block, block + 2 * kBlockFrames, 0.0f);
    if (!impulseDone_ && time_ >= kLastSecondBlock) {
      block[0] = kImpulseLevel;
      block[1] = -kImpulseLevel;
      impulseDone_ = true;
    }
    break;
  case 3:
    FillLookahead(block);
    break;
  case 4:
    for (unsigned i = 0; i < 2 * kBlockFrames; ++i) {
      block[i] = RandomSample();
    }
    break;
  default:
    FillSine(block);
    break;
  }
}

void TestSignal::Advance() noexcept { time_ += kBlockSeconds; }

// The frame times are spread evenly from the block's start to its end as floats, the last one
// taken as the end itself, so that consecutive blocks join without a phase step.
void TestSignal::FillSine(float *block) const noexcept {
  const float end = static_cast<float>(static_cast<double>(time_) + kBlockSpanSeconds);
  const float step = (end - time_) * (1.0f / static_cast<float>(kBlockFrames - 1));
  for (unsigned k = 0; k < kBlockFrames; ++k) {
    const float t = k + 1 == kBlockFrames ? end : time_ + static_cast<float>(k) * step;
    const float sample = std::sin(t * kTwoPiKilohertz);
    block[2 * k] = sample;
    block[2 * k + 1] = sample;
  }
}

// The first 64 entries are played; the 49 behind them move to the front and the rest is
// refilled from the front, copying forwards, so the pattern repeats every 49 samples.
void TestSignal::FillLookahead(float *block) noexcept {
  for (unsigned k = 0; k < kBlockFrames; ++k) {
    block[2 * k] = lookahead_[k];
    block[2 * k + 1] = lookahead_[k];
  }
  constexpr unsigned kKept = kLookaheadSize - kBlockFrames;
  std::copy(lookahead_.begin() + kBlockFrames, lookahead_.end(), lookahead_.begin());
  for (unsigned i = 0; i < kBlockFrames; ++i) {
    lookahead_[kKept + i] = lookahead_[i];
  }
}

} // namespace engine
