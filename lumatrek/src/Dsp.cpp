#include "Dsp.h"

#include <algorithm>
#include <cmath>

namespace lumatrek::detail {
namespace {

constexpr double kRate = 48000.0;
// The meters fall 20 dB in 1.5 s, like a programme peak meter.
constexpr double kMeterFallDbPerSecond = 20.0 / 1.5;

float DbToLinear(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// |x|, with NaN counted as silence so that one bad sample cannot poison the limiter's state.
inline float Magnitude(float x) {
  const float m = std::fabs(x);
  return m == m ? m : 0.0f;
}

// Keeps |x| <= c; NaN becomes 0. The limiter's gain alone may miss the ceiling by a rounding
// step, and an infinite input times a zero gain is NaN.
inline float Clamp(float x, float c) {
  if (x <= c && x >= -c) {
    return x;
  }
  if (x > c) {
    return c;
  }
  if (x < -c) {
    return -c;
  }
  return 0.0f;
}

} // namespace

// Below -140 dB the meter drops to 0 instead of sinking into denormals.
float Dsp::FallMeter(float previous, float chunkPeak) const noexcept {
  const float fallen = previous * meterFall_;
  return std::max(chunkPeak, fallen > 1e-7f ? fallen : 0.0f);
}

Dsp::Dsp(unsigned chunkFrames, double gainDb, double ceilingDb, double releaseMs)
    : chunk_(chunkFrames), meterFall_(DbToLinear(-kMeterFallDbPerSecond * chunkFrames / kRate)),
      gain_(DbToLinear(gainDb)), ceiling_(DbToLinear(ceilingDb)), releaseCoef_(1.0f),
      appliedGain_(gain_.load()) {
  SetReleaseMs(releaseMs);
}

void Dsp::SetGainDb(double db) { gain_.store(DbToLinear(db), std::memory_order_relaxed); }

void Dsp::SetCeilingDb(double db) { ceiling_.store(DbToLinear(db), std::memory_order_relaxed); }

// The limiter's gain recovers towards 1 exponentially with this time constant.
void Dsp::SetReleaseMs(double ms) {
  const double samples = std::max(ms, 0.001) * kRate / 1000.0;
  releaseCoef_.store(static_cast<float>(std::exp(-1.0 / samples)), std::memory_order_relaxed);
}

void Dsp::SetAuxDestination(unsigned aux, float *buffer) {
  if (aux < kAuxCount) {
    aux_[aux].store(buffer, std::memory_order_release);
  }
}

float Dsp::InputPeak(unsigned channel) const {
  return inPeak_[channel & 1].load(std::memory_order_relaxed);
}

float Dsp::OutputPeak(unsigned channel) const {
  return outPeak_[channel & 1].load(std::memory_order_relaxed);
}

// Real-time thread.
void Dsp::Process(const float *const in[2], std::size_t inStride, float *const out[2],
                  std::size_t outStride) noexcept {
  const float targetGain = gain_.load(std::memory_order_relaxed);
  const float ceiling = ceiling_.load(std::memory_order_relaxed);
  const float release = releaseCoef_.load(std::memory_order_relaxed);
  float *const pre = aux_[0].load(std::memory_order_acquire);
  float *const up = aux_[1].load(std::memory_order_acquire);

  // A new gain is ramped in over the chunk rather than stepped, which would click. At a
  // steady gain of 1 the multiplication is exact, so the default settings are transparent.
  const float gainStart = appliedGain_;
  const float gainStep = (targetGain - gainStart) / static_cast<float>(chunk_);
  const bool ramp = targetGain != gainStart;

  float cut = attenuation_;
  std::array<float, 2> inPeak{0.0f, 0.0f};
  std::array<float, 2> outPeak{0.0f, 0.0f};
  std::array<float, 2> last = lastOut_;

  for (std::size_t i = 0; i < chunk_; ++i) {
    const float inL = in[0][i * inStride];
    const float inR = in[1][i * inStride];
    inPeak[0] = std::max(inPeak[0], Magnitude(inL));
    inPeak[1] = std::max(inPeak[1], Magnitude(inR));

    const float gain = ramp ? gainStart + gainStep * static_cast<float>(i + 1) : targetGain;
    const float l = inL * gain;
    const float r = inR * gain;
    if (pre != nullptr) {
      pre[2 * i] = l;
      pre[2 * i + 1] = r;
    }

    // Linked stereo, instant attack: the attenuation jumps at once to what keeps this frame
    // under the ceiling, then decays with the release time constant. It is kept as 1 - gain
    // because the gain itself, creeping up on 1 in float steps, would stall one rounding
    // step short of 1 and the default path would never be exact again.
    const float peak = std::max(Magnitude(l), Magnitude(r));
    const float need = peak > ceiling ? 1.0f - ceiling / peak : 0.0f;
    cut = need > cut ? need : need + (cut - need) * release;
    cut = cut < 1e-8f ? 0.0f : cut;
    const float g = 1.0f - cut;

    const float outL = Clamp(l * g, ceiling);
    const float outR = Clamp(r * g, ceiling);
    out[0][i * outStride] = outL;
    out[1][i * outStride] = outR;
    outPeak[0] = std::max(outPeak[0], std::fabs(outL));
    outPeak[1] = std::max(outPeak[1], std::fabs(outR));

    if (up != nullptr) {
      float *frames = up + 8 * i;
      for (int k = 1; k <= 4; ++k) {
        const float t = 0.25f * static_cast<float>(k);
        frames[2 * (k - 1)] = last[0] + (outL - last[0]) * t;
        frames[2 * (k - 1) + 1] = last[1] + (outR - last[1]) * t;
      }
    }
    last = {outL, outR};
  }

  appliedGain_ = targetGain;
  attenuation_ = cut;
  lastOut_ = last;
  for (unsigned c = 0; c < 2; ++c) {
    inPeak_[c].store(FallMeter(inPeak_[c].load(std::memory_order_relaxed), inPeak[c]),
                     std::memory_order_relaxed);
    outPeak_[c].store(FallMeter(outPeak_[c].load(std::memory_order_relaxed), outPeak[c]),
                      std::memory_order_relaxed);
  }
}

} // namespace lumatrek::detail
