// What a stream becomes never depends on when its packets come, over the in-memory network
// and on the test's clock: late packets, pauses and bursts within a flowing stream change
// nothing, outgoing packets keep their size, and only a silence on the monotonic clock ends
// a stream, whatever the wall clock does.
#include "FakeNetworkEngine.h"

#include <gtest/gtest.h>
#include <testsupport/PollUntil.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <numeric>

namespace {

using namespace engine;
using namespace rtptest;

constexpr std::int64_t kMillisecond = 1'000'000;

std::int64_t PacketTime(unsigned frames) { return std::int64_t{frames} * 1'000'000'000 / 48000; }

// Every packet but the last given ones has that many frames, and the timestamps step by it.
void ExpectPacketSize(const std::vector<RtpDatagram> &outputs, unsigned frames,
                      std::size_t lastExempt = 0) {
  for (std::size_t i = 0; i + lastExempt < outputs.size(); ++i) {
    ASSERT_EQ(outputs[i].payload.size(), frames * 6u) << "packet " << i;
    if (i > 0) {
      ASSERT_EQ(outputs[i].header.timestamp - outputs[i - 1].header.timestamp, frames)
          << "packet " << i;
    }
  }
}

class RtpArrivalTest : public RtpFakeNetworkTest {
protected:
  // The engine passes once through its loop with nothing arriving, at the clock's time.
  void Look() {
    network.OnEngineThread([] {});
    ASSERT_TRUE(network.AwaitIdle());
  }

  // The packet after a pause of that long on the clock, during which the engine looked.
  void PlayAfter(std::int64_t pause, std::vector<std::uint8_t> packet) {
    clock.Advance(pause);
    ASSERT_NO_FATAL_FAILURE(Look());
    ASSERT_NO_FATAL_FAILURE(Play(std::move(packet)));
  }

  // Once the first packet asked for an instance of its size: waits until the worker has
  // made it (more than the `before` made so far), so that it takes over at the same packet in
  // every run.
  void AwaitSecondInstance(int before) {
    ASSERT_TRUE(testsupport::PollUntil([&] { return instancesMade.load() > before; },
                                       std::chrono::seconds(60), std::chrono::milliseconds(1)))
        << "the worker made no instance for the stream";
  }
};

// ---------------------------------------------------------------- arrival timing

struct TimingCase {
  const char *name;
  std::uint16_t framesPerPacket; // configured; 0 = as received
  unsigned frames;               // of each packet
};

void PrintTo(const TimingCase &c, std::ostream *out) { *out << c.name; }

class RtpArrivalTimingTest : public RtpArrivalTest, public testing::WithParamInterface<TimingCase> {
protected:
  // An odd number: every case holds frames at the end.
  static constexpr int kPackets = 301;

  // A processing with memory: the limiter, set low, acts on nearly every frame and lets go
  // slowly, so what it makes of a frame depends on all the audio before it.
  InstanceFactory LimiterFactory() {
    return [this](std::uint32_t hint) {
      InstanceParams params;
      params.storePath = store.Path();
      params.storageReadOnly = true;
      params.parameters = {
          {"in.gain", "0"}, {"limiter.ceiling", "-12"}, {"limiter.release", "100"}};
      return CreateProcessingInstance(params, hint);
    };
  }

  // The same stream every time, its packets on the clock one packet time apart, but for the
  // pauses after some packets (the packets are late: their timestamps run on) and a burst
  // (packets that waited in the socket, taken in one after the other). What the engine sent
  // for them.
  std::vector<RtpDatagram> PlayStream(const std::map<int, std::int64_t> &pauses, int burstFrom,
                                      int burstPackets) {
    const TimingCase &c = GetParam();
    TestStream stream = L24Stream();
    const int before = instancesMade.load();
    Play(stream.Next(c.frames));
    AwaitSecondInstance(before);
    for (int i = 1; i < kPackets;) {
      if (i == burstFrom) {
        clock.Advance(PacketTime(c.frames) * burstPackets);
        for (int b = 0; b < burstPackets; ++b, ++i) {
          network.Deliver(stream.Next(c.frames));
        }
        EXPECT_TRUE(network.AwaitIdle());
        continue;
      }
      const auto pause = pauses.find(i);
      PlayAfter(pause != pauses.end() ? pause->second : PacketTime(c.frames),
                stream.Next(c.frames));
      ++i;
    }
    return Outputs();
  }
};

// The same input, once steady and once with pauses of 5, 20, 60 and 100 ms and a burst, gives
// the same output, in packets of the stream's size; once the stream has stopped, what it held
// leaves after its silence, and not before.
TEST_P(RtpArrivalTimingTest, OutputIsTheSameWhenPacketsComeLate) {
  const TimingCase &c = GetParam();
  const unsigned want = c.framesPerPacket != 0 ? c.framesPerPacket : c.frames;
  Start(LimiterFactory(), c.framesPerPacket);
  const std::vector<RtpDatagram> steady = PlayStream({}, 0, 0);

  ASSERT_NO_FATAL_FAILURE(Restart(LimiterFactory(), c.framesPerPacket));
  // After an odd number of packets, when every case holds frames.
  const std::vector<RtpDatagram> late = PlayStream({{41, 5 * kMillisecond},
                                                    {81, 20 * kMillisecond},
                                                    {121, 60 * kMillisecond},
                                                    {161, 100 * kMillisecond}},
                                                   201, 20);
  ASSERT_NO_FATAL_FAILURE(ExpectPacketSize(steady, want));
  ASSERT_EQ(late.size(), steady.size());
  for (std::size_t i = 0; i < steady.size(); ++i) {
    ASSERT_TRUE(late[i].payload == steady[i].payload) << "packet " << i << " differs";
  }
  ASSERT_NO_FATAL_FAILURE(ExpectPacketSize(late, want));

  // The stream stops.
  const std::size_t held = kPackets * c.frames - FramesIn(late);
  ASSERT_GT(held, 0u) << "nothing was held";
  clock.Advance(StreamSilence::kDefaultNanoseconds - 1);
  ASSERT_NO_FATAL_FAILURE(Look());
  EXPECT_EQ(Outputs().size(), late.size()) << "held frames left before the silence ended";
  clock.Advance(1);
  ASSERT_NO_FATAL_FAILURE(Look());
  const std::vector<RtpDatagram> all = Outputs();
  EXPECT_EQ(FramesIn(all), std::size_t{kPackets} * c.frames);
  ASSERT_NO_FATAL_FAILURE(ExpectPacketSize(all, want, 1));
  ASSERT_EQ(Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, RtpArrivalTimingTest,
                         testing::Values(TimingCase{"HalfChunkPackets", 0, 24},
                                         TimingCase{"ConfiguredSize", 96, 48},
                                         TimingCase{"SizeNotChunks", 0, 100}),
                         [](const testing::TestParamInfo<TimingCase> &info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------- clocks

// The wall clock stepped forward and back by an hour, while the stream flows and after it
// stopped, ends nothing early and holds nothing past the silence on the monotonic clock.
TEST_F(RtpArrivalTest, WallClockStepsNeitherEndNorHoldAStream) {
  Start(PassThroughFactory(48), 48);
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;
  const std::int64_t packetTime = PacketTime(24);
  const auto expectHeld = [&](std::size_t held, const char *when) {
    EXPECT_EQ(stream.nextFrame - FramesIn(Outputs()), held) << when;
  };
  for (int i = 0; i < 11; ++i) {
    ASSERT_NO_FATAL_FAILURE(PlayAfter(packetTime, stream.Next(24)));
  }
  expectHeld(24, "flowing");
  clock.StepWallClock(3600);
  ASSERT_NO_FATAL_FAILURE(Look());
  expectHeld(24, "wall clock an hour ahead");
  ASSERT_NO_FATAL_FAILURE(PlayAfter(packetTime, stream.Next(24)));
  ASSERT_NO_FATAL_FAILURE(PlayAfter(packetTime, stream.Next(24)));
  expectHeld(24, "flowing an hour ahead");
  clock.StepWallClock(-7200);
  ASSERT_NO_FATAL_FAILURE(PlayAfter(packetTime, stream.Next(24)));
  ASSERT_NO_FATAL_FAILURE(PlayAfter(packetTime, stream.Next(24)));
  expectHeld(24, "flowing an hour behind");

  // The stream stops; the wall clock goes forward and back while it is silent.
  clock.Advance(StreamSilence::kDefaultNanoseconds / 2);
  clock.StepWallClock(7200);
  ASSERT_NO_FATAL_FAILURE(Look());
  expectHeld(24, "silent, wall clock an hour ahead");
  clock.Advance(StreamSilence::kDefaultNanoseconds / 2 - 1);
  clock.StepWallClock(-7200);
  ASSERT_NO_FATAL_FAILURE(Look());
  expectHeld(24, "just before the silence ends, wall clock an hour behind");
  clock.Advance(1);
  ASSERT_NO_FATAL_FAILURE(Look());
  expectHeld(0, "once the silence has ended");
  ASSERT_EQ(Stop(), 0);
  const std::vector<long> indices = FrameIndices(Outputs());
  ASSERT_EQ(indices.size(), stream.nextFrame);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    ASSERT_EQ(indices[i], static_cast<long>(i)) << "frame " << i;
  }
}

// ---------------------------------------------------------------- packet size

// -f 360 in 24 bits (truncated to 240 frames) with 48-frame packets 50 ms apart: every packet
// has 240 frames and the timestamps step by 240, until the stream ends.
TEST_F(RtpArrivalTest, ConfiguredSizeHoldsForASlowSender) {
  Start(PassThroughFactory(), 360);
  ASSERT_EQ(engine->Config().framesPerPacket, 240);
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;
  for (int i = 0; i < 60; ++i) {
    ASSERT_NO_FATAL_FAILURE(PlayAfter(50 * kMillisecond, stream.Next(48)));
  }
  const std::vector<RtpDatagram> flowing = Outputs();
  ASSERT_GE(flowing.size(), 10u);
  ASSERT_NO_FATAL_FAILURE(ExpectPacketSize(flowing, 240));
  clock.Advance(StreamSilence::kDefaultNanoseconds);
  ASSERT_NO_FATAL_FAILURE(Look());
  ASSERT_EQ(Stop(), 0);
  const std::vector<RtpDatagram> all = Outputs();
  ASSERT_NO_FATAL_FAILURE(ExpectPacketSize(all, 240, 1));
  const std::vector<long> indices = FrameIndices(all);
  ASSERT_EQ(indices.size(), stream.nextFrame);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    ASSERT_EQ(indices[i], static_cast<long>(i)) << "frame " << i;
  }
}

} // namespace
