// The processing path runs on the hosts' real-time threads: once a process exists, processing
// and conversion must not touch the heap, also while a client changes the settings and the
// auxiliary outputs are filled.
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <testsupport/CountingAllocator.h>

#include <cmath>

namespace lumatrek::test {
namespace {

TEST(RealTimeProcessing, ProcessingAndConversionAllocateNothing) {
  Process process("", {}, 64);
  ASSERT_NE(process.Get(), nullptr);
  const uint16_t port = FreeTcpPort();
  ASSERT_EQ(process.StartUpdate(port), 0);
  TcpConnection control(port);

  AuxiliaryAudioOutputInfo **infos = lumatrek_GetAuxiliaryAudioOutputInfos(process.Get());
  ASSERT_NE(infos, nullptr);
  for (AuxiliaryAudioOutputInfo **info = infos; *info != nullptr; ++info) {
    lumatrek_ActivateAuxiliaryAudioID(process.Get(), (*info)->name, (*info)->buffer);
  }
  lumatrek_FreeAuxiliaryAudioInfos(infos);

  std::vector<float> in(128, 0.75f), out(128), left(64, 0.5f), right(64, -0.5f);
  std::vector<float> outLeft(64), outRight(64), mono(64);
  std::vector<unsigned char> bytes(128 * 4);
  const float *const planarIn[2] = {left.data(), right.data()};
  float *const planarOut[2] = {outLeft.data(), outRight.data()};

  std::size_t allocations = 0;
  for (int round = 0; round < 20; ++round) {
    // A new gain and ceiling each round: the signal path ramps to them in the next chunks.
    const std::string set = R"({"set":{"in":{"gain":)" + std::to_string(round % 7 * 3) +
                            R"(},"limiter":{"ceiling":)" + std::to_string(-(round % 5)) + "}}}";
    ASSERT_EQ(control.Ask(set).find("error"), std::string::npos);
    const testsupport::CountAllocations count;
    for (int chunk = 0; chunk < 50; ++chunk) {
      lumatrek_ProcessAudio(process.Get(), in.data(), out.data());
      lumatrek_ProcessAudio_Planar(process.Get(), planarIn, planarOut);
      for (int format = SAMPLE_FORMAT_S16_LE; format <= SAMPLE_FORMAT_F32_BE; ++format) {
        lumatrek_AudioConvertTo(out.data(), bytes.data(), 128, format);
        lumatrek_AudioConvertFrom(bytes.data(), in.data(), 128, format);
      }
      lumatrek_StereoToMono(out.data(), mono.data(), 64);
      lumatrek_MonoToStereo(mono.data(), out.data(), 64);
    }
    allocations += count.Count();
  }
  EXPECT_EQ(allocations, 0u);

  // The counter does see what the library allocates, outside the processing path.
  std::size_t libraryAllocations = 0;
  {
    const testsupport::CountAllocations count;
    ParametersHandle set = lumatrek_NewParameters();
    libraryAllocations = count.Count();
    lumatrek_FreeParameters(set);
  }
  EXPECT_GT(libraryAllocations, 0u);
  // The settings did reach the signal path: the last gain (+15 dB) drives 0.5 into the
  // limiter, whose ceiling (-4 dBFS) lies above 0.5.
  EXPECT_GT(std::fabs(outLeft[63]), 0.5f);
}

} // namespace
} // namespace lumatrek::test
