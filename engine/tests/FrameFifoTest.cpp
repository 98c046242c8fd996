#include "engine/AudioEngine.h"
#include "engine/CreateProcessingInstance.h"

#include "BareEngine.h"
#include "FrameFifo.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace engine;

using enginetest::BareEngine;
using testsupport::LogCapture;
using testsupport::LogLine;
using testsupport::TempDir;

// Frame i of the test stream; the values are exact in every sample format, so a round trip
// through the library's default (transparent) processing gives the same bytes back.
std::vector<float> Frames(std::size_t first, std::size_t count) {
  std::vector<float> samples;
  for (std::size_t s = 2 * first; s < 2 * (first + count); ++s) {
    samples.push_back(static_cast<float>(static_cast<int>((s * 7919) % 58000) - 29000) / 32768.0f);
  }
  return samples;
}

std::vector<std::uint8_t> Encode(const std::vector<float> &samples, SampleFormat format) {
  std::vector<std::uint8_t> bytes(samples.size() * AudioEngine::BytesPerSample(format));
  lumatrek_AudioConvertTo(samples.data(), bytes.data(), static_cast<unsigned>(samples.size()),
                          format);
  return bytes;
}

// An engine over real instances of the library, whose default processing passes samples
// unchanged: whatever comes out must be exactly the stream that went in, in order.
class FrameFifoTest : public testing::TestWithParam<SampleFormat> {
protected:
  FrameFifoTest()
      : engine([this](std::uint32_t hint) { return CreateProcessingInstance(params, hint); }) {
    params.storePath = store.Path();
    params.storageReadOnly = true;
  }

  SampleFormat Format() const { return GetParam(); }
  std::size_t FrameBytes() const { return 2 * AudioEngine::BytesPerSample(Format()); }

  void UseChunk(unsigned chunk) {
    engine.RequestInstance(chunk);
    engine.WaitInstance();
    ASSERT_TRUE(engine.Instance());
    ASSERT_EQ(lumatrek_GetProcessChunkFrames(engine.Instance()->Process()), chunk);
  }

  // Sends the next frames of the stream; returns AddAudio's result.
  unsigned Add(unsigned frames) {
    const std::vector<std::uint8_t> bytes = Encode(Frames(sent, frames), Format());
    const unsigned left = engine.AddAudio(bytes.data(), frames, Format(), false);
    sent += frames - left;
    return left;
  }

  // Takes up to frames and checks they continue the stream exactly; returns how many came.
  unsigned Get(unsigned frames) {
    std::vector<std::uint8_t> bytes(frames * FrameBytes());
    const unsigned got = engine.GetAudio(bytes.data(), frames, Format(), false);
    bytes.resize(got * FrameBytes());
    EXPECT_EQ(bytes, Encode(Frames(received, got), Format()))
        << "frames " << received << " to " << received + got;
    received += got;
    return got;
  }

  TempDir store;
  LogCapture<0> console;
  LogCapture<1> realtime;
  InstanceParams params;
  BareEngine engine;
  std::size_t sent = 0;
  std::size_t received = 0;
};

TEST_P(FrameFifoTest, PacketsThatAreNoMultipleOfTheChunkAreQueued) {
  UseChunk(64);
  EXPECT_EQ(Add(100), 0u); // one chunk processed, 36 frames queued
  EXPECT_EQ(engine.AvailableFrames(), 64u);
  EXPECT_EQ(Add(100), 0u); // 36 queued + 28 new, then 64 new; 8 queued
  EXPECT_EQ(engine.AvailableFrames(), 192u);
  EXPECT_EQ(Get(192), 192u);

  EXPECT_EQ(Add(56), 0u) << "8 queued + 56 make exactly one chunk";
  EXPECT_EQ(engine.AvailableFrames(), 64u);
  EXPECT_EQ(Add(0), 0u);
  EXPECT_EQ(Add(63), 0u) << "the queue was empty: 63 frames are no chunk";
  EXPECT_EQ(engine.AvailableFrames(), 64u);
  EXPECT_EQ(Add(0), 0u) << "nothing to add changes nothing";
  EXPECT_EQ(engine.AvailableFrames(), 64u);
  EXPECT_EQ(Add(1), 0u);
  EXPECT_EQ(engine.AvailableFrames(), 128u);
  EXPECT_EQ(Get(500), 128u) << "no more than the ring holds";
  EXPECT_EQ(Get(10), 0u);
  EXPECT_TRUE(realtime.Lines().empty());
}

TEST_P(FrameFifoTest, FullOutputRingHandsBackWhatItCouldNotTakeAndContinuesSeamlessly) {
  UseChunk(64);
  EXPECT_EQ(Add(4096), 0u);
  EXPECT_EQ(engine.AvailableFrames(), 4096u);
  EXPECT_EQ(Add(100), 100u) << "no room for a chunk: nothing consumed";
  EXPECT_EQ(engine.AvailableFrames(), 4096u);

  EXPECT_EQ(Get(32), 32u);
  EXPECT_EQ(Add(200), 200u) << "4064 + 64 still exceeds the ring";
  EXPECT_EQ(Get(40), 40u);
  EXPECT_EQ(Add(200), 136u) << "one chunk fits, the rest comes back";
  EXPECT_EQ(engine.AvailableFrames(), 4088u);

  EXPECT_EQ(Get(4096), 4088u);
  EXPECT_EQ(Add(136), 0u) << "the caller resumes where the engine stopped";
  EXPECT_EQ(engine.AvailableFrames(), 128u);
  EXPECT_EQ(Get(4096), 128u);
  EXPECT_TRUE(realtime.Lines().empty());
}

TEST_P(FrameFifoTest, BothRingsWrapAroundWithoutLosingOrder) {
  // 48-frame chunks do not divide the output ring and 100-frame packets do not divide either
  // ring, so blocks are split at the ends of both over and over.
  UseChunk(48);
  for (int packet = 0; packet < 300; ++packet) {
    ASSERT_EQ(Add(100), 0u);
    if (engine.AvailableFrames() >= 100) {
      ASSERT_EQ(Get(100), 100u);
    }
  }
  EXPECT_EQ(sent, 30000u);
  EXPECT_GT(received, 29800u);
}

TEST_P(FrameFifoTest, SmallerChunkAfterRecreationProcessesTheQueuedFramesFirst) {
  UseChunk(256);
  EXPECT_EQ(Add(200), 0u);
  EXPECT_EQ(engine.AvailableFrames(), 0u);

  // What the larger chunk left makes more than one of the smaller: no error, all of it goes.
  UseChunk(64);
  EXPECT_EQ(Add(100), 0u); // 3 chunks from the queue, then 8 queued + 56 new; 44 queued
  EXPECT_EQ(engine.AvailableFrames(), 256u);
  EXPECT_EQ(Add(100), 0u);
  EXPECT_EQ(engine.AvailableFrames(), 384u);
  EXPECT_EQ(Get(384), 384u);
  EXPECT_TRUE(realtime.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameFifoTest,
                         testing::Values(SAMPLE_FORMAT_S16_BE, SAMPLE_FORMAT_S24_BE,
                                         SAMPLE_FORMAT_S32_LE, SAMPLE_FORMAT_F32_LE),
                         [](const testing::TestParamInfo<SampleFormat> &info) {
                           return std::string(lumatrek_GetFormatName(info.param));
                         });

TEST(FrameFifoWithoutInstanceTest, AddAudioDropsAndGetAudioGivesNothing) {
  BareEngine engine([](std::uint32_t) { return std::shared_ptr<ProcessingInstance>(); });
  const std::vector<std::uint8_t> bytes(100 * 4, 7);
  EXPECT_EQ(engine.AddAudio(bytes.data(), 100, SAMPLE_FORMAT_S16_LE, false), 0u);
  EXPECT_EQ(engine.AvailableFrames(), 0u);
  std::vector<std::uint8_t> out(16, 0xAA);
  EXPECT_EQ(engine.GetAudio(out.data(), 4, SAMPLE_FORMAT_S16_LE, false), 0u);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0xAA)) << "nothing written";
}

TEST(BytesPerSampleTest, KnowsEveryFormatAndReportsOthers) {
  LogCapture<1> realtime;
  const int expected[] = {0, 2, 2, 3, 3, 4, 4, 4, 4, 0};
  for (int code = 0; code <= 9; ++code) {
    EXPECT_EQ(AudioEngine::BytesPerSample(static_cast<SampleFormat>(code)), expected[code])
        << "code " << code;
  }
  EXPECT_EQ(realtime.Lines(), (std::vector<LogLine>{{plog::error, "  unhandled format of audio"},
                                                    {plog::error, "  unhandled format of audio"}}));
}

// The rings themselves: blocks crossing the end go in and out in order.
TEST(FrameRingTest, BlocksCrossingTheEndKeepTheirOrder) {
  FrameRing<8> ring{};
  const std::vector<float> first = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  EXPECT_EQ(ring.Put(first.data(), 6), 6u);
  std::vector<float> out(14);
  ring.Take(out.data(), 4);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8),
            (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));

  const std::vector<float> second = {6, 6, 7, 7, 8, 8, 9, 9, 10, 10};
  EXPECT_EQ(ring.Put(second.data(), 5), 5u); // positions 6, 7, then 0, 1, 2
  EXPECT_EQ(ring.count, 7u);
  EXPECT_EQ(ring.write, 3u);
  ring.Take(out.data(), 7); // positions 4 to 7, then 0 to 2
  EXPECT_EQ(out, (std::vector<float>{4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10}));
  EXPECT_EQ(ring.count, 0u);
  EXPECT_EQ(ring.read, 3u);
}

TEST(FrameRingTest, TooManyFramesKeepTheNewest) {
  FrameRing<4> ring{};
  const std::vector<float> frames = {1, 1, 2, 2, 3, 3};
  EXPECT_EQ(ring.Put(frames.data(), 3), 3u);
  const std::vector<float> more = {4, 4, 5, 5, 6, 6};
  EXPECT_EQ(ring.Put(more.data(), 3), 1u) << "room for one: the newest";
  std::vector<float> out(8);
  ring.Take(out.data(), 4);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 3, 3, 6, 6}));
}

} // namespace
