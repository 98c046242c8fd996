// Sample conversions for S16_BE, S24_BE and F32_LE in both directions, each beside a memcpy of
// the same bytes (the float side, the larger one), and ProcessAudio in frames per second.
#include "lumatrek.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Every benchmark here works on the same 2048 samples of fixed noise from Signal, so the
// conversions, the copy and ProcessAudio see identical input on every run. The conversion
// benchmarks take the format from range(0) and label each row with its name. All of them count
// bytes as the float side, kSamples * 4, so their rates compare directly with Memcpy. ProcessAudio
// sets its parameters before InitProcess3 and frees the process before the parameter set.
constexpr unsigned kSamples = 2 * 1024; // 1024 stereo frames

// The fixed seed 7 gives the same signal on every run; values lie in [-1, 1).
std::vector<float> Signal() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> signal(kSamples);
  for (auto &s : signal) {
    s = dist(random);
  }
  return signal;
}

void Memcpy(benchmark::State &state) {
  const std::vector<float> src = Signal();
  std::vector<float> dst(kSamples);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kSamples * sizeof(float));
    // The destination is marked as used and memory as written, so the copy cannot be dropped as
    // dead code.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSamples * sizeof(float));
}

void ConvertTo(benchmark::State &state) {
  const int format = static_cast<int>(state.range(0));
  const std::vector<float> src = Signal();
  // Four bytes per sample fits the widest format here, F32_LE; S16_BE and S24_BE fill only the
  // front of the buffer.
  std::vector<uint8_t> dst(kSamples * 4);
  for (auto _ : state) {
    lumatrek_AudioConvertTo(src.data(), dst.data(), kSamples, format);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSamples * sizeof(float));
  state.SetLabel(lumatrek_GetFormatName(format));
}

void ConvertFrom(benchmark::State &state) {
  const int format = static_cast<int>(state.range(0));
  std::vector<uint8_t> src(kSamples * 4);
  // The source bytes are made once, before timing, by converting the signal into the format, so
  // the loop times only the way back.
  lumatrek_AudioConvertTo(Signal().data(), src.data(), kSamples, format);
  std::vector<float> dst(kSamples);
  for (auto _ : state) {
    lumatrek_AudioConvertFrom(src.data(), dst.data(), kSamples, format);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSamples * sizeof(float));
  state.SetLabel(lumatrek_GetFormatName(format));
}

// Frames per second through one process; real time is 48000 frames per second. Range 0 is
// the input gain in dB: 0 keeps the limiter idle, 20 keeps it working.
void ProcessAudio(benchmark::State &state) {
  ParametersHandle set = lumatrek_NewParameters();
  const std::string gain = std::to_string(state.range(0));
  lumatrek_SetParameter(set, "in.gain", gain.c_str());
  ProcessHandle process = lumatrek_InitProcess3("", set, 64);
  const std::vector<float> signal = Signal();
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  std::size_t at = 0;
  for (auto _ : state) {
    // Each call takes 128 floats, 64 stereo frames; at wraps at 2048, a multiple of 128, so no
    // copy runs past the end.
    std::memcpy(in, signal.data() + at, 128 * sizeof(float));
    at = (at + 128) % kSamples;
    lumatrek_ProcessAudio(process, in, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  // 64 frames per iteration over 48000 per second, as a rate: 750000 iterations in one second give
  // 1000, a thousand times real time.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 64 / 48000, benchmark::Counter::kIsRate);
  lumatrek_ExitProcess(process);
  lumatrek_FreeParameters(set);
}

BENCHMARK(Memcpy);
BENCHMARK(ConvertTo)
    ->Arg(SAMPLE_FORMAT_S16_BE)
    ->Arg(SAMPLE_FORMAT_S24_BE)
    ->Arg(SAMPLE_FORMAT_F32_LE);
BENCHMARK(ConvertFrom)
    ->Arg(SAMPLE_FORMAT_S16_BE)
    ->Arg(SAMPLE_FORMAT_S24_BE)
    ->Arg(SAMPLE_FORMAT_F32_LE);
BENCHMARK(ProcessAudio)->Arg(0)->Arg(20);

} // namespace

BENCHMARK_MAIN();
