#pragma once

// The signal path of one process: input gain, a zero-latency peak limiter, peak meters and the
// auxiliary outputs.
//
// Threads: Process runs on the host's real-time thread (one at a time per process); it takes
// no lock, makes no system call and allocates nothing. Settings arrive from ordinary threads
// through atomics and are picked up once per chunk; meters go the other way the same way.
#include <array>
#include <atomic>
#include <cstddef>

namespace lumatrek::detail {

struct AuxSpec {
  const char *name;
  const char *description;
  unsigned sampleRate;
  unsigned channels;
};

inline constexpr unsigned kAuxCount = 2;
inline constexpr std::array<AuxSpec, kAuxCount> kAuxOutputs = {{
    {"prelimiter", "Input after the gain, before the limiter", 48000, 2},
    {"out192k", "Output at 192 kHz (linear interpolation)", 192000, 2},
}};

// Floats an auxiliary output fills per chunk.
constexpr std::size_t AuxFloats(unsigned aux, unsigned chunkFrames) {
  return std::size_t{chunkFrames} * kAuxOutputs[aux].channels *
         (kAuxOutputs[aux].sampleRate / 48000);
}

class Dsp {
public:
  Dsp(unsigned chunkFrames, double gainDb, double ceilingDb, double releaseMs);

  // Ordinary threads.
  void SetGainDb(double db);
  void SetCeilingDb(double db);
  void SetReleaseMs(double ms);
  void SetAuxDestination(unsigned aux, float *buffer);
  // Peak levels (linear, with a falling release) of the input and output, channel 0 or 1.
  float InputPeak(unsigned channel) const;
  float OutputPeak(unsigned channel) const;

  // Real-time thread: one chunk, channel c of frame i at in[c][i * inStride]. The output may
  // be the input.
  void Process(const float *const in[2], std::size_t inStride, float *const out[2],
               std::size_t outStride) noexcept;

private:
  float FallMeter(float previous, float chunkPeak) const noexcept;

  const unsigned chunk_;
  const float meterFall_; // per chunk

  std::atomic<float> gain_;
  std::atomic<float> ceiling_;
  std::atomic<float> releaseCoef_;
  std::array<std::atomic<float *>, kAuxCount> aux_{};
  std::array<std::atomic<float>, 2> inPeak_{};
  std::array<std::atomic<float>, 2> outPeak_{};

  // Real-time thread only.
  float appliedGain_;
  float attenuation_ = 0.0f; // 1 - the limiter's gain
  std::array<float, 2> lastOut_{};
};

} // namespace lumatrek::detail
