// Where a stream begins and ends, over the in-memory network: a fresh start reaches the direct
// path as soon as the instance for its packet size takes over, nothing stays held once the
// stream has gone quiet or another one begins, and a packet that comes twice is used once.
#include "FakeNetworkEngine.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace engine;
using namespace rtptest;

// Every frame's index, from the first of the stream on, without a gap.
void ExpectFramesInOrder(const std::vector<long> &indices, long first, std::size_t count) {
  ASSERT_EQ(indices.size(), count);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    ASSERT_EQ(indices[i], first + static_cast<long>(i)) << "frame " << i;
  }
}

// ---------------------------------------------------------------- fresh starts

struct StartCase {
  const char *name;
  unsigned frames; // of each packet; the first instance has chunk 64
};

void PrintTo(const StartCase &c, std::ostream *out) { *out << c.name; }

class RtpFreshStartTest : public RtpFakeNetworkTest,
                          public testing::WithParamInterface<StartCase> {};

// The instance the engine starts with has chunk 64; packets of another size go through the
// FIFOs (and wait there) until the instance for their size takes over. From the packet at
// which it does on, every frame that came in has gone out: the stream runs as if it had
// started on that instance, with no frame lost, repeated or out of order.
TEST_P(RtpFreshStartTest, NothingWaitsOnceTheInstanceForThePacketSizeTakesOver) {
  const StartCase &c = GetParam();
  Start(PassThroughFactory());
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;
  ASSERT_TRUE(PlayUntilChunk(stream, c.frames, c.frames));
  for (int i = 0; i <= 10; ++i) {
    ASSERT_EQ(FramesIn(Outputs()), stream.nextFrame) << i << " packets after the takeover";
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(c.frames)));
  }
  ASSERT_EQ(Stop(), 0);
  const std::vector<RtpDatagram> outputs = Outputs();
  ASSERT_NO_FATAL_FAILURE(ExpectFramesInOrder(FrameIndices(outputs), 0, stream.nextFrame));
  // Packets of the stream's size, but for one that takes what the first instance held.
  std::size_t shorter = 0;
  for (const RtpDatagram &packet : outputs) {
    ASSERT_LE(packet.payload.size(), c.frames * 6u);
    shorter += packet.payload.size() < c.frames * 6u ? 1 : 0;
  }
  EXPECT_LE(shorter, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RtpFreshStartTest,
                         testing::Values(StartCase{"Frames48", 48}, StartCase{"Frames32", 32},
                                         StartCase{"Frames96", 96}, StartCase{"Frames128", 128}),
                         [](const testing::TestParamInfo<StartCase> &info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------- stream ends

struct EndCase {
  const char *name;
  unsigned chunk;                // of every instance
  std::uint16_t framesPerPacket; // configured; 0 = as received
  std::vector<unsigned> sizes;   // of the stream's packets, in turn
};

void PrintTo(const EndCase &c, std::ostream *out) { *out << c.name; }

class RtpStreamEndTest : public RtpFakeNetworkTest, public testing::WithParamInterface<EndCase> {
protected:
  void StartCase() { Start(PassThroughFactory(GetParam().chunk), GetParam().framesPerPacket); }

  // Hands the engine the stream's packets all at once, as they would queue up in a socket:
  // the engine takes them one after the other without a pause between them.
  void Burst(TestStream &stream, int packets) {
    const std::vector<unsigned> &sizes = GetParam().sizes;
    for (int i = 0; i < packets; ++i) {
      network.Deliver(stream.Next(sizes[static_cast<std::size_t>(i) % sizes.size()]));
    }
    ASSERT_TRUE(network.AwaitIdle());
  }

  // The stream stays quiet for as long as ends it; the engine looks again.
  void GoQuiet() {
    clock.Advance(StreamSilence::kDefaultNanoseconds);
    network.OnEngineThread([] {});
    ASSERT_TRUE(network.AwaitIdle());
  }
};

// Packets whose frames do not all leave with them (a size that is not a number of chunks,
// an outgoing size set apart, an odd packet in a steady stream): once the stream has been
// quiet long enough, what was held leaves, in a last shorter packet. A stream from
// a restarted sender (a new SSRC) then gets nothing of the one before.
TEST_P(RtpStreamEndTest, HeldFramesLeaveWhenTheStreamGoesQuiet) {
  StartCase();
  TestStream first = L24Stream();
  first.makeFrames = IndexFrames;
  ASSERT_NO_FATAL_FAILURE(Burst(first, 31));
  ASSERT_LT(FramesIn(Outputs()), first.nextFrame) << "nothing was held";
  ASSERT_NO_FATAL_FAILURE(GoQuiet());
  ASSERT_NO_FATAL_FAILURE(ExpectFramesInOrder(FrameIndices(Outputs()), 0, first.nextFrame));

  collected.clear();
  TestStream second = L24Stream();
  second.makeFrames = IndexFrames;
  second.ssrc = kStreamSsrc + 1;
  second.sequence = 40000;
  second.nextFrame = 100000;
  ASSERT_NO_FATAL_FAILURE(Burst(second, 31));
  ASSERT_NO_FATAL_FAILURE(GoQuiet());
  ASSERT_EQ(Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(
      ExpectFramesInOrder(FrameIndices(Outputs()), 100000, second.nextFrame - 100000));
}

// An RTCP compound of an empty receiver report and a BYE, from that SSRC.
std::vector<std::uint8_t> Bye(std::uint32_t ssrc) {
  std::vector<std::uint8_t> compound;
  for (const std::uint8_t head : {std::uint8_t{0x80}, std::uint8_t{0x81}}) {
    compound.insert(compound.end(), {head, std::uint8_t(head == 0x80 ? 201 : 203), 0, 1});
    for (int shift = 24; shift >= 0; shift -= 8) {
      compound.push_back(static_cast<std::uint8_t>(ssrc >> shift));
    }
  }
  return compound;
}

// The stream's BYE ends it at once: what it held leaves, without waiting for its silence.
TEST_P(RtpStreamEndTest, HeldFramesLeaveAtTheStreamsBye) {
  StartCase();
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;
  ASSERT_NO_FATAL_FAILURE(Burst(stream, 31));
  ASSERT_LT(FramesIn(Outputs()), stream.nextFrame) << "nothing was held";
  network.Deliver(Bye(kStreamSsrc), false);
  ASSERT_TRUE(network.AwaitIdle());
  ASSERT_NO_FATAL_FAILURE(ExpectFramesInOrder(FrameIndices(Outputs()), 0, stream.nextFrame));
  ASSERT_EQ(Stop(), 0);
}

// A new SSRC without a pause: what the stream before left in the FIFOs goes out before the
// new stream's first packet is processed, never inside the new stream's packets.
TEST_P(RtpStreamEndTest, AStreamThatFollowsAtOnceGetsNothingOfTheOneBefore) {
  StartCase();
  TestStream first = L24Stream();
  first.makeFrames = IndexFrames;
  ASSERT_NO_FATAL_FAILURE(Burst(first, 31));
  const std::size_t held = first.nextFrame - FramesIn(Outputs());
  ASSERT_GT(held, 0u) << "nothing was held";
  TestStream second = L24Stream();
  second.makeFrames = IndexFrames;
  second.ssrc = kStreamSsrc + 1;
  second.nextFrame = 100000;
  ASSERT_NO_FATAL_FAILURE(Burst(second, 31));
  ASSERT_EQ(Stop(), 0);

  std::vector<RtpDatagram> outputs = Outputs();
  std::size_t firstFrames = 0;
  std::size_t packet = 0;
  for (; packet < outputs.size() && firstFrames < first.nextFrame; ++packet) {
    firstFrames += outputs[packet].payload.size() / 6;
  }
  ASSERT_EQ(firstFrames, first.nextFrame) << "a packet holds frames of both streams";
  const std::vector<RtpDatagram> before(outputs.begin(),
                                        outputs.begin() + static_cast<std::ptrdiff_t>(packet));
  const std::vector<RtpDatagram> after(outputs.begin() + static_cast<std::ptrdiff_t>(packet),
                                       outputs.end());
  ASSERT_NO_FATAL_FAILURE(ExpectFramesInOrder(FrameIndices(before), 0, first.nextFrame));
  const std::vector<long> next = FrameIndices(after);
  ASSERT_NO_FATAL_FAILURE(ExpectFramesInOrder(next, 100000, next.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Held, RtpStreamEndTest,
    testing::Values(EndCase{"SizeNotChunks", 64, 0, {100}}, EndCase{"ConfiguredSize", 48, 96, {48}},
                    EndCase{"OddPacket", 48, 0, {48, 48, 48, 47, 48, 48, 48, 48, 48, 48}}),
    [](const testing::TestParamInfo<EndCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- duplicates

struct DuplicateCase {
  const char *name;
  std::vector<int> arrivals; // packets of the stream, by number, in the order they come
  std::vector<int> used;     // the packets whose frames go out, in order
  std::uint64_t duplicates;
};

void PrintTo(const DuplicateCase &c, std::ostream *out) { *out << c.name; }

class RtpDuplicateTest : public RtpFakeNetworkTest,
                         public testing::WithParamInterface<DuplicateCase> {};

// A packet that the network delivers twice goes out once; packets that come out of order go
// out in the order they came, as before.
TEST_P(RtpDuplicateTest, APacketThatComesTwiceIsUsedOnce) {
  const DuplicateCase &c = GetParam();
  Start(PassThroughFactory(48));
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 20; ++i) {
    packets.push_back(stream.Next(48));
  }
  for (int n : c.arrivals) {
    ASSERT_NO_FATAL_FAILURE(Play(packets[static_cast<std::size_t>(n)]));
  }
  ASSERT_EQ(Stop(), 0);
  std::vector<long> expected;
  for (int n : c.used) {
    for (long i = 0; i < 48; ++i) {
      expected.push_back(n * 48L + i);
    }
  }
  EXPECT_EQ(FrameIndices(Outputs()), expected);
  EXPECT_EQ(engine->DuplicateCount(), c.duplicates);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, RtpDuplicateTest,
    testing::Values(DuplicateCase{"Repeated", {0, 1, 1, 2, 3, 3, 3, 4}, {0, 1, 2, 3, 4}, 3},
                    DuplicateCase{"OutOfOrder", {0, 2, 1, 3, 5, 4}, {0, 2, 1, 3, 5, 4}, 0},
                    DuplicateCase{"OutOfOrderThenRepeated", {0, 2, 1, 2, 1, 3}, {0, 2, 1, 3}, 2},
                    DuplicateCase{"RepeatedLate",
                                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 9},
                                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                  1}),
    [](const testing::TestParamInfo<DuplicateCase> &info) { return info.param.name; });

// A sender that restarts with the same SSRC may land on sequence numbers just used: its
// packets carry other timestamps and are not taken for duplicates.
TEST_F(RtpFakeNetworkTest, ARestartOnRecentSequenceNumbersIsNoDuplicate) {
  Start(PassThroughFactory(48));
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(48)));
  }
  stream.sequence = static_cast<std::uint16_t>(stream.sequence - 5);
  stream.timestamp += 1000000;
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(48)));
  }
  ASSERT_EQ(Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectFramesInOrder(FrameIndices(Outputs()), 0, 20 * 48));
  EXPECT_EQ(engine->DuplicateCount(), 0u);
}

} // namespace
