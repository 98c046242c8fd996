// The signal path through the C interface: fixed format, chunk sizes, transparency at the
// default settings, gain, the limiter's ceiling, planar against interleaved, auxiliary outputs.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace lumatrek::test {
namespace {

// Seeded mt19937, so every run on every machine draws the same samples, uniform over [-amplitude,
// amplitude).
std::vector<float> RandomSignal(std::size_t samples, float amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> signal(samples);
  for (auto &s : signal) {
    s = dist(random);
  }
  return signal;
}

// Runs signal (interleaved stereo, whole chunks) through the process chunk by chunk.
std::vector<float> RunChunks(ProcessHandle process, const std::vector<float> &signal) {
  // chunk counts floats, two per frame, so a 64-frame process takes 128 floats per call. The loop
  // stops before a partial chunk, whose floats stay zero in out; callers size signals as 64 × 2 ×
  // a count, so nothing is left over.
  const std::size_t chunk = 2 * lumatrek_GetProcessChunkFrames(process);
  std::vector<float> out(signal.size());
  for (std::size_t at = 0; at + chunk <= signal.size(); at += chunk) {
    lumatrek_ProcessAudio(process, signal.data() + at, out.data() + at);
  }
  return out;
}

TEST(Format, FixedValuesAndChunkList) {
  EXPECT_EQ(lumatrek_GetSampleRate(), 48000u);
  EXPECT_EQ(lumatrek_GetChunkSizeInFrames(), 64u);
  EXPECT_EQ(lumatrek_GetChannelCount(), 2u);
  EXPECT_EQ(lumatrek_GetAudioInputCount(), 1u);
  EXPECT_EQ(lumatrek_GetAudioOutputCount(), 1u);
  const unsigned *sizes = lumatrek_GetPossibleChunkSizeInFrames();
  ASSERT_NE(sizes, nullptr);
  std::vector<unsigned> list;
  // The list ends at a 0 entry, which is not copied.
  for (; *sizes != 0; ++sizes) {
    list.push_back(*sizes);
  }
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  for (unsigned wanted : {32u, 48u, 64u, 128u, 256u}) {
    EXPECT_NE(std::find(list.begin(), list.end(), wanted), list.end()) << wanted;
  }
  EXPECT_GE(list.back(), 1024u);
}

TEST(Processing, EveryListedChunkSizeWorksAndOthersAreRefused) {
  for (const unsigned *size = lumatrek_GetPossibleChunkSizeInFrames(); *size != 0; ++size) {
    Process process("", {}, *size);
    ASSERT_NE(process.Get(), nullptr) << *size;
    EXPECT_EQ(lumatrek_GetProcessChunkFrames(process.Get()), *size);
    // The host's buffers hold exactly one chunk: processing in place over them must work.
    float *in = lumatrek_GetBufferIn(process.Get());
    float *out = lumatrek_GetBufferOut(process.Get());
    // Fills both channels of the single chunk, 2 × size floats, with 0.25; at the default settings
    // the last output float must be 0.25 too.
    std::fill(in, in + 2 * *size, 0.25f);
    lumatrek_ProcessAudio(process.Get(), in, out);
    EXPECT_EQ(out[2 * *size - 1], 0.25f);
  }
  // Sizes missing from the list, 0 among them, give no process: the handle stays null.
  for (unsigned bad : {0u, 1u, 63u, 100u, 4096u}) {
    Process process("", {}, bad);
    EXPECT_EQ(process.Get(), nullptr) << bad;
  }
}

TEST(Processing, DefaultSettingsPassEverySampleBitExactWithoutDelay) {
  Process process("");
  std::vector<float> signal = RandomSignal(64 * 2 * 200, 1.0f, 1);
  // Full scale and the smallest values pass as well.
  signal[0] = 1.0f;
  signal[1] = -1.0f;
  signal[2] = 1e-30f;
  signal[3] = -0.0f;
  const std::vector<float> out = RunChunks(process.Get(), signal);
  // memcmp compares bits, so a -0.0 turned into 0.0 fails, which == would not catch. Index 0 must
  // already be the first input sample, so there is no delay.
  EXPECT_EQ(std::memcmp(out.data(), signal.data(), signal.size() * sizeof(float)), 0);
}

TEST(Processing, InputGainScalesOnceSettled) {
  // -6.0206 dB is 10^(-6.0206/20) ≈ 0.5, so each output should be half its input. The check starts
  // at sample 0, so the gain given at creation holds from the first chunk.
  Process process("", {{"in.gain", "-6.0206"}});
  const std::vector<float> signal = RandomSignal(64 * 2 * 10, 0.5f, 2);
  const std::vector<float> out = RunChunks(process.Get(), signal);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    ASSERT_NEAR(out[i], signal[i] * 0.5f, 1e-6f) << i;
  }
}

TEST(Processing, LimiterNeverExceedsTheCeilingOnALoudSignal) {
  for (const auto &[gain, ceiling, release] :
       {std::tuple{"24", "0", "1"}, std::tuple{"12", "-6", "50"}, std::tuple{"0", "-30", "2000"}}) {
    Process process(
        "", {{"in.gain", gain}, {"limiter.ceiling", ceiling}, {"limiter.release", release}});
    std::vector<float> signal = RandomSignal(64 * 2 * 500, 4.0f, 3);
    // Frame 5 carries +infinity on the left and NaN on the right; neither may get through the
    // limiter.
    signal[10] = std::numeric_limits<float>::infinity();
    signal[11] = std::numeric_limits<float>::quiet_NaN();
    // Ceiling in dBFS to a linear bound: "0" gives 1.0, "-6" about 0.501 and "-30" about 0.0316.
    const float limit = static_cast<float>(std::pow(10.0, std::stod(ceiling) / 20.0));
    const std::vector<float> out = RunChunks(process.Get(), signal);
    float peak = 0.0f;
    for (float s : out) {
      // A NaN output makes this comparison false as well, so the check also catches NaN getting
      // through.
      ASSERT_TRUE(std::fabs(s) <= limit) << s;
      peak = std::max(peak, std::fabs(s));
    }
    // It limits, it does not mute.
    EXPECT_GT(peak, 0.9f * limit);
  }
}

TEST(Processing, LimiterRecoversAfterAPeak) {
  Process process("", {{"limiter.release", "1"}});
  std::vector<float> signal(64 * 2 * 100, 0.5f);
  // At the default ceiling the 2.0 on the left of frame 0 must come out as exactly 1.0, a gain of
  // 0.5 taken on that very sample. The last sample, 100 chunks later, must be back at gain 1.
  signal[0] = 2.0f;
  const std::vector<float> out = RunChunks(process.Get(), signal);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.25f); // linked stereo: both channels take the same gain
  EXPECT_EQ(out.back(), 0.5f);
}

TEST(Processing, PlanarEqualsInterleaved) {
  // Two processes with the same settings, because the limiter keeps state between chunks: running
  // one process twice would not give the same output.
  Process interleaved("", {{"in.gain", "10"}, {"limiter.ceiling", "-3"}});
  Process planar("", {{"in.gain", "10"}, {"limiter.ceiling", "-3"}});
  const std::vector<float> signal = RandomSignal(64 * 2 * 50, 1.0f, 4);
  const std::vector<float> expected = RunChunks(interleaved.Get(), signal);
  std::vector<float> left(64), right(64), outLeft(64), outRight(64);
  for (std::size_t chunk = 0; chunk < 50; ++chunk) {
    for (std::size_t i = 0; i < 64; ++i) {
      // Deinterleaves chunk `chunk`: its frame i sits at float chunk × 128 + 2i (left) and the one
      // after it (right).
      left[i] = signal[chunk * 128 + 2 * i];
      right[i] = signal[chunk * 128 + 2 * i + 1];
    }
    const float *const in[2] = {left.data(), right.data()};
    float *const out[2] = {outLeft.data(), outRight.data()};
    lumatrek_ProcessAudio_Planar(planar.Get(), in, out);
    for (std::size_t i = 0; i < 64; ++i) {
      // Exact equality: the planar call must give the same floats, not just close ones.
      ASSERT_EQ(outLeft[i], expected[chunk * 128 + 2 * i]);
      ASSERT_EQ(outRight[i], expected[chunk * 128 + 2 * i + 1]);
    }
  }
}

TEST(AuxiliaryOutputs, ListedAndFilledWhenActivated) {
  // 32-frame chunks. -6.0206 dB turns the 0.5 input into 0.25, which every auxiliary output is
  // checked for below.
  Process process("", {{"in.gain", "-6.0206"}}, 32);
  AuxiliaryAudioOutputInfo **infos = lumatrek_GetAuxiliaryAudioOutputInfos(process.Get());
  ASSERT_NE(infos, nullptr);
  std::vector<AuxiliaryAudioOutputInfo> list;
  for (auto **entry = infos; *entry != nullptr; ++entry) {
    // Copies each entry before the list is freed, so the loops below never read the freed list.
    list.push_back(**entry);
  }
  lumatrek_FreeAuxiliaryAudioInfos(infos);
  ASSERT_GE(list.size(), 2u);
  bool sameRate = false, higherRate = false;
  for (const auto &info : list) {
    EXPECT_NE(info.description, nullptr);
    EXPECT_NE(info.buffer, nullptr);
    sameRate |= info.sampleRate == 48000;
    higherRate |= info.sampleRate > 48000;
  }
  EXPECT_TRUE(sameRate && higherRate);

  for (const auto &info : list) {
    SCOPED_TRACE(info.name);
    // Floats per chunk grow with the output's rate: 2 channels at 96000 Hz give 32 × 2 × 2 = 128.
    // The integer division counts only whole multiples of 48000.
    const std::size_t floats = 32 * info.channels * (info.sampleRate / 48000);
    // A guard float behind the chunk's floats catches an overrun.
    std::vector<float> own(floats + 1, -9.0f);
    lumatrek_ActivateAuxiliaryAudioID(process.Get(), info.name, own.data());
    // 64 floats are one 32-frame stereo chunk; two chunks run before the buffer is checked.
    std::vector<float> in(64, 0.5f), out(64);
    lumatrek_ProcessAudio(process.Get(), in.data(), out.data());
    lumatrek_ProcessAudio(process.Get(), in.data(), out.data());
    for (std::size_t i = 0; i < floats; ++i) {
      ASSERT_NEAR(own[i], 0.25f, 1e-6f) << i;
    }
    EXPECT_EQ(own[floats], -9.0f);
    // Detaches the buffer before own is destroyed at the end of the iteration.
    lumatrek_ActivateAuxiliaryAudioID(process.Get(), info.name, nullptr);
  }
  // An unknown name with a null buffer must be accepted without failing.
  lumatrek_ActivateAuxiliaryAudioID(process.Get(), "nosuchoutput", nullptr);
}

} // namespace
} // namespace lumatrek::test
