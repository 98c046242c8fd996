// The RTP engine's packet handling on loopback: a test sender feeds the engine RTP packets it
// builds, a test receiver takes what the engine sends.
#include "RtpEngineFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace engine;

using namespace rtptest;

using RtpPacketHandlingTest = RtpEngineFixture;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// ---------------------------------------------------------------- payload type

struct PayloadCase {
  const char *name;
  std::uint8_t in;
  std::uint8_t out;
  // Payload types sent, in order, and which of them the engine processes.
  std::vector<std::uint8_t> sent;
  std::vector<bool> processed;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::uint8_t sentType;
};

void PrintTo(const PayloadCase &c, std::ostream *out) { *out << c.name; }

class RtpPayloadTypeTest : public RtpEngineFixture,
                           public testing::WithParamInterface<PayloadCase> {};

TEST_P(RtpPayloadTypeTest, AcceptsDropsAndFallsBack) {
  const PayloadCase &c = GetParam();
  Start({.payloadTypeIn = c.in, .payloadTypeOut = c.out});
  TestStream stream;
  for (std::size_t i = 0; i < c.sent.size(); ++i) {
    stream.payloadType = c.sent[i];
    Send(stream.Next(64));
    Sync();
    const std::vector<RtpDatagram> outputs = Outputs();
    ASSERT_EQ(outputs.size(), c.processed[i] ? 1u : 0u) << "packet " << i;
    if (c.processed[i]) {
      EXPECT_EQ(outputs[0].header.payloadType, c.sentType);
    }
  }
  EXPECT_EQ(realtime.Messages(plog::warning), c.warnings);
  EXPECT_EQ(realtime.Messages(plog::error), c.errors);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, RtpPayloadTypeTest,
    testing::Values(
        // name, in, out, types sent, processed, warnings, errors, type sent out
        // One error line for the whole run, whatever else arrives.
        PayloadCase{"Unsupported", 96, 0, {0, 0, 96, 0}, {false, false, true, false}, {},
                    {"Payload 0 not supported (96 requested)"}, 96},
        PayloadCase{"FallbackSentAs97", 97, 97, {96, 96, 97}, {true, true, true},
                    {"Payload 96 accepted, but we sent to 97"}, {}, 97},
        PayloadCase{"FallbackSentAs98", 97, 98, {96, 97}, {true, true},
                    {"Payload 96 accepted has fallback"}, {}, 98},
        // Another type under 96 has no fallback.
        PayloadCase{"NoFallbackUnder96", 96, 0, {97}, {false}, {},
                    {"Payload 97 not supported (96 requested)"}, 96}),
    [](const testing::TestParamInfo<PayloadCase> &info) { return info.param.name; });
// clang-format on

// ---------------------------------------------------------------- stream checks

struct TimestampCase {
  const char *name;
  std::uint32_t secondStep; // timestamp step from the first to the second packet
  plog::Severity severity;
  std::string modeLine;
  bool laterMismatchReported;
};

void PrintTo(const TimestampCase &c, std::ostream *out) { *out << c.name; }

class RtpTimestampModeTest : public RtpEngineFixture,
                             public testing::WithParamInterface<TimestampCase> {};

TEST_P(RtpTimestampModeTest, FirstPacketIsNotCheckedAndTheSecondSettlesTheMode) {
  const TimestampCase &c = GetParam();
  Start();
  TestStream stream;
  Send(stream.Next(64));
  Sync();
  // Nothing to compare the first packet with.
  EXPECT_TRUE(realtime.Messages(plog::warning).empty());
  EXPECT_TRUE(realtime.StartingWith("RTP timestamp").empty());

  stream.timestamp += c.secondStep - 64;
  Send(stream.Next(64));
  Sync();
  EXPECT_EQ(realtime.StartingWith("RTP timestamp"), std::vector<std::string>{c.modeLine});
  EXPECT_EQ(realtime.Messages(c.severity), std::vector<std::string>{c.modeLine});

  // A step that is not the previous packet's frame count.
  const std::uint32_t previous = stream.timestamp - 64;
  stream.timestamp += 10;
  const std::uint32_t odd = stream.timestamp;
  Send(stream.Next(64));
  Sync();
  std::vector<std::string> expected;
  if (c.laterMismatchReported) {
    expected.push_back("RTP timestamp: does not match the expected one: " + Hex(odd) + " after " +
                       Hex(previous) + " for 64 frames");
  }
  EXPECT_EQ(realtime.Messages(plog::warning), expected);
  EXPECT_EQ(Outputs().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RtpTimestampModeTest,
    testing::Values(TimestampCase{"FrameClock", 64, plog::verbose4,
                                  "RTP timestamp: is using frames rate as clock", true},
                    TimestampCase{"OtherClock", 1000, plog::info,
                                  "RTP timestamp: is *NOT* using frames rate as clock", false}),
    [](const testing::TestParamInfo<TimestampCase> &info) { return info.param.name; });

TEST_F(RtpPacketHandlingTest, SequenceAndSsrcLinesGoThroughTheirLimiters) {
  Start();
  TestStream stream;
  Send(stream.Next(64));
  Sync();

  // Seven breaks within one window: five lines, then one suspend line.
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) {
    const std::uint16_t wanted = stream.sequence;
    ++stream.sequence;
    if (i < 5) {
      expected.push_back("RTP sequence: number break: " + std::to_string(stream.sequence) +
                         " but expected " + std::to_string(wanted));
    }
    Send(stream.Next(64));
  }
  expected.push_back("(RTP sequence: too much logs, suspending...)");
  Sync();
  EXPECT_EQ(realtime.Messages(plog::warning), expected);

  // The first break after the window reports what was left out, then itself.
  clock.Advance(LogLimiter::kWindowNanoseconds);
  const std::uint16_t wanted = stream.sequence;
  ++stream.sequence;
  expected.push_back("(RTP sequence: skipped 2 logs)");
  expected.push_back("RTP sequence: number break: " + std::to_string(stream.sequence) +
                     " but expected " + std::to_string(wanted));
  Send(stream.Next(64));

  // A new SSRC: its own line, and the sequence number is taken as it comes.
  const std::uint32_t old = stream.ssrc;
  stream.ssrc = 0xfeed0001;
  stream.sequence = 7;
  expected.push_back("RTP SSRC changed: feed0001 (was " + Hex(old) + ")");
  Send(stream.Next(64));
  Send(stream.Next(64));
  Sync();
  EXPECT_EQ(realtime.Messages(plog::warning), expected);
  // Every one of them was processed all the same.
  EXPECT_EQ(Outputs().size(), 11u);
}

// Sequence numbers wrap at 16 bits and timestamps at 32: a stream that crosses both is one
// continuous stream, with no warning.
TEST_F(RtpPacketHandlingTest, SequenceAndTimestampWrapsAreNoBreaks) {
  Start();
  TestStream stream;
  stream.sequence = 65534;
  stream.timestamp = 0xffffff80u; // the third packet of 64 frames starts at 0
  for (int i = 0; i < 5; ++i) {
    Send(stream.Next(64));
  }
  Sync();
  EXPECT_TRUE(realtime.Messages(plog::warning).empty());
  EXPECT_EQ(realtime.StartingWith("RTP timestamp"),
            std::vector<std::string>{"RTP timestamp: is using frames rate as clock"});
  EXPECT_EQ(Outputs().size(), 5u);
}

TEST_F(RtpPacketHandlingTest, LateHandlingIsReportedAboveTheAlertDelay) {
  const ScopedEnv alert("ALERT_HANDLE_PACKET_DELAY_MS", "1");
  clock.SetHandlingDelay(0.005);
  Start();
  TestStream stream;
  // The first packet of a stream ends its checks before the delay is looked at.
  Send(stream.Next(64));
  Sync();
  EXPECT_TRUE(realtime.Messages(plog::warning).empty());

  Send(stream.Next(64));
  Sync();
  const std::vector<std::string> lines = realtime.Messages(plog::warning);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "RTP load: handle RTP packet after ";
  const std::string suffix = " ms (CPU overload)";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  ASSERT_GT(lines[0].size(), prefix.size() + suffix.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
  EXPECT_GE(std::stod(lines[0].substr(prefix.size())), 5.0);
}

TEST_F(RtpPacketHandlingTest, PayloadOfPartialFramesIsDropped) {
  Start();
  TestStream stream;
  Send(stream.Next(64));
  std::vector<std::uint8_t> broken = stream.Next(250);
  broken.push_back(0); // 1001 bytes of payload
  Send(broken);
  Send(stream.Next(64));
  Sync();
  EXPECT_EQ(realtime.Messages(plog::warning),
            std::vector<std::string>{"Got a packet with 1001 bytes, not multiple of 4 !"});
  const std::vector<RtpDatagram> outputs = Outputs();
  ASSERT_EQ(outputs.size(), 2u);
  ExpectContinuousStream(outputs, 64, stream.format, 96);
}

// ---------------------------------------------------------------- instance and packet size

// A factory whose requests after the first wait at a gate the test opens.
class GatedFactory {
public:
  explicit GatedFactory(InstanceFactory inner) : inner_(std::move(inner)) {}

  InstanceFactory Factory() {
    return [this](std::uint32_t hint) {
      if (calls_++ > 0) {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
      }
      return inner_(hint);
    };
  }
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

private:
  InstanceFactory inner_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The first packet asks for an instance of its size; until the worker has it, the instance
// the engine started with processes every packet (its FIFO path takes any size), and the new
// one takes over at the first packet after it is there. Nothing is lost, nothing reordered.
TEST_F(RtpPacketHandlingTest, FirstPacketAsksForAnInstanceOfItsSizeAndNothingIsLost) {
  GatedFactory gated(LibraryFactory());
  Start({}, gated.Factory());
  ASSERT_EQ(lumatrek_GetProcessChunkFrames(engine->Instance()->Process()), 64u);

  TestStream stream;
  for (int i = 0; i < 4; ++i) {
    Send(stream.Next(48));
  }
  Sync();
  EXPECT_EQ(realtime.Messages(plog::warning),
            std::vector<std::string>{"Re-creating instance for chunk size 48 instead of 64"});
  // 192 frames are three chunks of 64: all four packets are out.
  std::vector<RtpDatagram> outputs = Outputs();
  EXPECT_EQ(outputs.size(), 4u);

  gated.Open();
  AwaitInstances(2);
  for (int i = 0; i < 6; ++i) {
    Send(stream.Next(48));
  }
  Sync();
  for (RtpDatagram &packet : Outputs()) {
    outputs.push_back(std::move(packet));
  }
  // The new instance takes over with frames of the old one's last chunk in the FIFO, which
  // keeps less than a packet back until more come.
  EXPECT_GE(outputs.size(), 9u);
  ExpectContinuousStream(outputs, 48, stream.format, 96);
  EXPECT_EQ(FirstHandledPacket(store, 48, stream, outputs), 0);
  EXPECT_EQ(Stop(), 0);
  // The new instance took over, or is there to take (the worker may hand it over only now).
  engine->WaitInstance();
  EXPECT_EQ(lumatrek_GetProcessChunkFrames(engine->Instance()->Process()), 48u);
  EXPECT_EQ(realtime.Messages(plog::warning).size(), 1u);
}

// A replacement that the factory cannot make (it throws, or makes nothing) costs no packet:
// the current instance goes on, and the next packet asks again.
TEST_F(RtpPacketHandlingTest, FailedRecreationIsAskedForAgain) {
  std::atomic<int> calls{0};
  InstanceFactory library = LibraryFactory();
  Start({}, [&calls, library](std::uint32_t hint) -> std::shared_ptr<ProcessingInstance> {
    switch (calls++) {
    case 1:
      throw std::runtime_error("no memory");
    case 2:
      return nullptr;
    default:
      return library(hint);
    }
  });
  TestStream stream;
  std::vector<RtpDatagram> outputs;
  // As long as the worker takes (a loaded machine makes it slow); the limit only keeps a
  // broken engine from hanging the test.
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  while (calls.load() < 4 && std::chrono::steady_clock::now() < limit) {
    Send(stream.Next(48));
    Sync();
    for (RtpDatagram &packet : Outputs()) {
      outputs.push_back(std::move(packet));
    }
  }
  ASSERT_EQ(calls.load(), 4);
  AwaitInstances(3); // the first, the empty one and the one that takes over
  Send(stream.Next(48));
  Sync();
  for (RtpDatagram &packet : Outputs()) {
    outputs.push_back(std::move(packet));
  }
  // All of them out, but for what the FIFO may keep back (less than a packet).
  EXPECT_GE(outputs.size() + 1, stream.packetStarts.size());
  ExpectContinuousStream(outputs, 48, stream.format, 96);
  EXPECT_EQ(FirstHandledPacket(store, 48, stream, outputs), 0);
  EXPECT_EQ(realtime.Messages(plog::error),
            std::vector<std::string>{"Re-creating instance failed: no memory"});
  EXPECT_EQ(Stop(), 0);
  engine->WaitInstance();
  EXPECT_EQ(lumatrek_GetProcessChunkFrames(engine->Instance()->Process()), 48u);
}

TEST_F(RtpPacketHandlingTest, NewSizeTakesOverOnItsTwentyFirstPacketOnly) {
  // The first instance already has the stream's chunk.
  Start({}, [this](std::uint32_t hint) {
    return CreateProcessingInstance(TestInstanceParams(store), hint == 0 ? 48 : hint);
  });
  TestStream stream;
  // In groups, so that the receive socket's buffer never overflows.
  const auto sendSizes = [&](int count, const auto &size) {
    for (int i = 0; i < count; ++i) {
      Send(stream.Next(size(i)));
      if (i % 8 == 7) {
        Sync();
      }
    }
  };
  sendSizes(5, [](int) { return 48u; });
  // Sizes that alternate never take over.
  sendSizes(30, [](int i) { return i % 2 == 0 ? 96u : 48u; });
  sendSizes(20, [](int) { return 96u; });
  Sync();
  EXPECT_TRUE(realtime.Messages(plog::warning).empty());
  EXPECT_EQ(Outputs().size(), 55u);

  Send(stream.Next(96));
  Sync();
  EXPECT_EQ(realtime.Messages(plog::warning),
            std::vector<std::string>{"Re-creating instance for chunk size 96 instead of 48"});
}

// Whole chunks of the wanted size go straight through: from the first packet on (the one that
// asks for a new instance included), each packet gives one packet out, with the timestamp
// step of its size.
TEST_F(RtpPacketHandlingTest, WholeChunksOfTheWantedSizeTakeTheDirectPath) {
  Start({}, Chunk64Factory());
  TestStream stream;
  const Played played = PlayAfterRecreation(stream, 128, 20);
  const int first = FirstHandledPacket(store, 64, stream, played.outputs);
  ASSERT_EQ(first, 0) << "the output is not the processed input";
  for (std::size_t i = 1; i <= played.outputsAfter.size(); ++i) {
    EXPECT_EQ(played.outputsAfter[i - 1], i - first + 1) << "after packet " << i;
  }
  ExpectContinuousStream(played.outputs, 128, stream.format, 96);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(lumatrek_GetProcessChunkFrames(engine->Instance()->Process()), 64u);
}

// With a deadline granted (rtpproc's election), the packets handled after it are processed
// and not sent: before the first grant, once it is withdrawn, and after it has passed.
TEST_F(RtpPacketHandlingTest, SendsOnlyBeforeTheDeadlineGranted) {
  SendDeadline deadline{0};
  EngineSettings settings;
  settings.sendDeadline = &deadline;
  Start(settings, Chunk64Factory());
  TestStream stream;
  const auto sendNone = [&](const char *when) {
    for (int i = 0; i < 5; ++i) {
      Send(stream.Next(64));
      Sync();
    }
    EXPECT_TRUE(Outputs().empty()) << when;
  };
  sendNone("before the first grant");
  constexpr std::int64_t kHour = 3'600'000'000'000;
  deadline.store(clock.MonotonicNanoseconds() + kHour);
  EXPECT_EQ(Play(stream, 64, 5).outputs.size(), 5u);
  deadline.store(0);
  sendNone("withdrawn");
  deadline.store(clock.MonotonicNanoseconds() + kHour);
  EXPECT_EQ(Play(stream, 64, 5).outputs.size(), 5u);
  clock.Advance(kHour);
  sendNone("passed");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RtpPacketHandlingTest, OtherSizesGoThroughTheFifo) {
  Start({}, Chunk64Factory());
  TestStream stream;
  const Played played = PlayAfterRecreation(stream, 100, 20);
  const int first = FirstHandledPacket(store, 64, stream, played.outputs);
  ASSERT_EQ(first, 0) << "the output is not the processed input";
  // The first packet sends nothing (one chunk processed, 36 frames queued), the second one
  // packet (two more chunks); then whatever whole packets the processed chunks fill.
  for (std::size_t i = 1; i <= played.outputsAfter.size(); ++i) {
    const std::size_t processed = (100 * (i - first + 1)) / 64 * 64;
    EXPECT_EQ(played.outputsAfter[i - 1], processed / 100) << "after packet " << i;
  }
  ExpectContinuousStream(played.outputs, 100, stream.format, 96);
}

struct FramesCase {
  const char *name;
  SampleFormat format;
  std::uint16_t configured;
  unsigned sent;
  std::vector<std::string> warnings;
};

void PrintTo(const FramesCase &c, std::ostream *out) { *out << c.name; }

class RtpFramesPerPacketTest : public RtpEngineFixture,
                               public testing::WithParamInterface<FramesCase> {};

TEST_P(RtpFramesPerPacketTest, OutgoingPacketsHaveTheConfiguredSize) {
  const FramesCase &c = GetParam();
  Start({.format = c.format, .framesPerPacket = c.configured}, Chunk64Factory());
  EXPECT_EQ(console.Messages(plog::warning), c.warnings);
  TestStream stream;
  stream.format = c.format;
  const Played played = PlayAfterRecreation(stream, 48, 10);
  const int first = FirstHandledPacket(store, 64, stream, played.outputs);
  ASSERT_EQ(first, 0) << "the output is not the processed input";
  // Each packet goes out with the incoming packet that completes it.
  for (std::size_t i = 1; i <= played.outputsAfter.size(); ++i) {
    const std::size_t processed = (48 * (i - first + 1)) / 64 * 64;
    EXPECT_EQ(played.outputsAfter[i - 1], processed / c.sent) << "after packet " << i;
  }
  ExpectContinuousStream(played.outputs, c.sent, c.format, 96);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, RtpFramesPerPacketTest,
    testing::Values(
        FramesCase{"Bits16", SAMPLE_FORMAT_S16_BE, 360, 360, {}},
        FramesCase{"Bits24", SAMPLE_FORMAT_S24_BE, 360, 240,
                   {"RTP frames too high (360). Truncated to 240"}}),
    [](const testing::TestParamInfo<FramesCase> &info) { return info.param.name; });
// clang-format on

// A packet size the output FIFO cannot reach would leave the FIFO and the packet loop
// waiting for each other for ever: such packets are dropped, and the stream goes on.
TEST_F(RtpPacketHandlingTest, PacketsTooLargeForTheFifoAreDropped) {
  Start({}, Chunk64Factory());
  TestStream stream;
  Send(stream.Next(64));
  for (int i = 0; i < 3; ++i) {
    Send(stream.Next(4095));
    Sync(); // one such datagram is half the receive buffer
  }
  Send(stream.Next(64));
  Sync();
  const std::string line =
      "RTP packet size: 4095 frames do not fit 4096 frames of chunk 64, dropped";
  EXPECT_EQ(realtime.Messages(plog::warning), std::vector<std::string>(3, line));
  EXPECT_EQ(Outputs().size(), 2u);
}

} // namespace
