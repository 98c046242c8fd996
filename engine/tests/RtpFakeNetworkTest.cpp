// The RTP engine over an in-memory network: what arrives and in which order is the test's to
// decide, never the timing of real sockets. A stream through a flood of bogus sources, audio
// order with packets of varying size, and a new instance while the stream runs.
#include "FakeNetworkEngine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testsupport/CountingAllocator.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

namespace {

using namespace engine;
using namespace rtptest;

// ---------------------------------------------------------------- bogus sources

// Datagrams from SSRCs nobody uses: RTP of other payload types, and RTCP receiver reports
// with SDES of 31 chunks, each chunk another source.
class Junk {
public:
  std::vector<std::uint8_t> Rtp() {
    std::uniform_int_distribution<int> type(0, 127);
    std::uint8_t payloadType = 96;
    while (payloadType == 96) {
      payloadType = static_cast<std::uint8_t>(type(random_));
    }
    std::vector<std::uint8_t> payload(random_() % 300);
    return BuildRtp({payloadType, static_cast<std::uint16_t>(random_()),
                     static_cast<std::uint32_t>(random_()), Ssrc()},
                    payload);
  }
  std::vector<std::uint8_t> Rtcp() {
    std::vector<std::uint8_t> compound{0x80, 201, 0, 1};
    Put32(compound, Ssrc());
    const std::size_t sdes = compound.size();
    compound.insert(compound.end(), {0x80 | 31, 202, 0, 0});
    for (int chunk = 0; chunk < 31; ++chunk) {
      Put32(compound, Ssrc());
      compound.insert(compound.end(), {1, 2, 'x', 'y', 0, 0, 0, 0}); // CNAME, end, padding
    }
    const std::size_t words = (compound.size() - sdes) / 4 - 1;
    compound[sdes + 2] = static_cast<std::uint8_t>(words >> 8);
    compound[sdes + 3] = static_cast<std::uint8_t>(words);
    return compound;
  }

private:
  std::uint32_t Ssrc() {
    std::uint32_t ssrc = 0;
    while (ssrc == 0 || ssrc == kStreamSsrc) {
      ssrc = static_cast<std::uint32_t>(random_());
    }
    return ssrc;
  }
  static void Put32(std::vector<std::uint8_t> &v, std::uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      v.push_back(static_cast<std::uint8_t>(x >> shift));
    }
  }
  std::mt19937 random_{20240601};
};

// A 1 ms stream keeps every packet, sample-exact, while each packet comes among twenty
// datagrams of bogus sources, over RTP and RTCP (some 180 000 sources in all). The session
// never holds more than its room, and the engine's thread allocates nothing meanwhile: its
// memory stays as it was.
TEST_F(RtpFakeNetworkTest, StreamKeepsEveryPacketThroughAFloodOfBogusSources) {
  Start([this](std::uint32_t) { return CreateProcessingInstance(TestInstanceParams(store), 48); });
  TestStream stream = L24Stream();
  Junk junk;
  auto playWithJunk = [&](int packets) {
    for (int i = 0; i < packets; ++i) {
      network.Deliver(stream.Next(48));
      for (int j = 0; j < 10; ++j) {
        network.Deliver(junk.Rtp());
        network.Deliver(junk.Rtcp(), false);
      }
      ASSERT_TRUE(network.AwaitIdle());
    }
  };
  // The first bogus sources fill the table and use up the lines their limiters allow.
  ASSERT_NO_FATAL_FAILURE(playWithJunk(50));

  std::optional<testsupport::CountAllocations> counting;
  std::size_t allocations = 0;
  network.OnEngineThread([&] { counting.emplace(); });
  ASSERT_NO_FATAL_FAILURE(playWithJunk(500));
  network.OnEngineThread([&] {
    allocations = counting->Count();
    counting.reset();
  });
  ASSERT_TRUE(network.AwaitIdle());
  for (int i = 0; i < 50; ++i) {
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(48)));
  }
  ASSERT_EQ(Stop(), 0);

  EXPECT_EQ(allocations, 0u);
  const std::vector<RtpDatagram> outputs = Outputs();
  ASSERT_EQ(outputs.size(), 600u);
  ExpectContinuousStream(outputs, 48, SAMPLE_FORMAT_S24_BE, 96);
  EXPECT_TRUE(Concatenated(outputs) ==
              Reference(store, 48, TestFrames(0, 600 * 48), SAMPLE_FORMAT_S24_BE))
      << "the output is not the processed stream";
  EXPECT_LE(engine->ReceiveSourceCount(), RtpEngine::kMaximumSources);
  EXPECT_GT(engine->EvictedSourceCount(), 550u * 10 * 32);
  // Five lines a window for the sources that came and went, then one line that says so.
  EXPECT_EQ(realtime.StartingWith("Adding destination SSRC ").size(), 5u);
  EXPECT_EQ(realtime.StartingWith("(Adding destination SSRC: too much logs").size(), 1u);
  EXPECT_EQ(realtime.StartingWith("Deleting destination (LOST) SSRC ").size(), 5u);
}

// ---------------------------------------------------------------- bounded lines

struct LimitedLineCase {
  const char *name;
  bool destination;
  // The datagram that sets the line off, the n-th of its kind.
  std::vector<std::uint8_t> (*datagram)(TestStream &stream, int n);
  std::string line;   // its line, the first five times
  std::string prefix; // its category
  plog::Severity severity;
};

void PrintTo(const LimitedLineCase &c, std::ostream *out) { *out << c.name; }

class RtpLimitedLineTest : public RtpFakeNetworkTest,
                           public testing::WithParamInterface<LimitedLineCase> {};

// Lines that any datagram can set off go through a limiter of their own: five in a window of
// ten seconds, then one line that says so, and after the window the count of those left out.
TEST_P(RtpLimitedLineTest, AFloodWritesFiveLinesAWindow) {
  const LimitedLineCase &c = GetParam();
  // Without a destination the send session is never made: the direct path's sends fail.
  Start([this](std::uint32_t) { return CreateProcessingInstance(TestInstanceParams(store), 48); },
        0, c.destination ? kDestination : 0);
  TestStream stream = L24Stream();
  realtime.Clear();
  for (int n = 0; n < 12; ++n) {
    ASSERT_NO_FATAL_FAILURE(Play(c.datagram(stream, n)));
  }
  clock.Advance(LogLimiter::kWindowNanoseconds);
  ASSERT_NO_FATAL_FAILURE(Play(c.datagram(stream, 12)));
  ASSERT_EQ(Stop(), 0);
  // Each line as it starts.
  std::vector<std::string> expected(5, c.line);
  expected.push_back("(" + c.prefix + ": too much logs, suspending...)");
  expected.push_back("(" + c.prefix + ": skipped 7 logs)");
  expected.push_back(c.line);
  std::vector<std::string> lines;
  for (const testsupport::LogLine &line : realtime.Lines()) {
    if (line.severity == c.severity && line.message.find(c.prefix) != std::string::npos) {
      lines.push_back(line.message.substr(0, expected[lines.size() % expected.size()].size()));
    }
  }
  EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RtpLimitedLineTest,
    testing::Values(
        LimitedLineCase{"PartialFrames", true,
                        [](TestStream &stream, int) {
                          std::vector<std::uint8_t> packet = stream.Next(48);
                          packet.push_back(0);
                          return packet;
                        },
                        "Got a packet with 289 bytes, not multiple of 6 !", "Got a packet with",
                        plog::warning},
        LimitedLineCase{"SendWithoutDestination", false,
                        [](TestStream &stream, int) { return stream.Next(48); },
                        "RTP SendPacket: The session has not been created", "RTP SendPacket",
                        plog::error},
        LimitedLineCase{
            "NewSources", true,
            [](TestStream &, int n) {
              return BuildRtp({120, 1, 0, 0x7a000000u + static_cast<std::uint32_t>(n)}, {});
            },
            "Adding destination SSRC", "Adding destination SSRC", plog::info}),
    [](const testing::TestParamInfo<LimitedLineCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- audio order

struct OrderCase {
  const char *name;
  std::uint16_t framesPerPacket;
};

void PrintTo(const OrderCase &c, std::ostream *out) { *out << c.name; }

class RtpAudioOrderTest : public RtpFakeNetworkTest,
                          public testing::WithParamInterface<OrderCase> {};

// A sender that trims its clock's drift sends a 47- or 49-frame packet now and then among
// 48-frame packets. Whichever path a packet takes, the frames leave in the order they came:
// no index goes backwards, none is left out or repeated.
TEST_P(RtpAudioOrderTest, OddSizedPacketsNeverPutFramesOutOfOrder) {
  Start(PassThroughFactory(48), GetParam().framesPerPacket);
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;
  for (int i = 1; i <= 1000; ++i) {
    const unsigned frames = i % 50 == 0 ? (i % 100 == 0 ? 49 : 47) : 48;
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(frames)));
  }
  ASSERT_EQ(Stop(), 0);
  const std::vector<long> indices = FrameIndices(Outputs());
  ASSERT_GT(indices.size(), 999u * 48 - 200);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    ASSERT_EQ(indices[i], static_cast<long>(i)) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RtpAudioOrderTest,
                         testing::Values(OrderCase{"SizeAsReceived", 0},
                                         OrderCase{"Configured48", 48},
                                         OrderCase{"Configured96", 96}),
                         [](const testing::TestParamInfo<OrderCase> &info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------- re-creation

nlohmann::json Control(std::uint16_t port, const std::string &request) {
  testsupport::TcpConnection client(port);
  if (!client.Connected()) {
    ADD_FAILURE() << "no control port on " << port;
    return {};
  }
  return nlohmann::json::parse(client.Ask(request), nullptr, false);
}

// The stream starts while the engine has an instance of another chunk, and later changes its
// packet size: each time a new instance is made beside the running one and takes over, and
// no frame is lost or reordered. A setting made through the control port on the first
// instance is still in force on the last one, and in the state the last one leaves behind.
TEST_F(RtpFakeNetworkTest, NewInstancesTakeOverWithoutLosingFramesOrSettings) {
  InstanceParams params;
  params.storePath = store.Path();
  params.jsonPort = testsupport::FreeTcpPort();
  ASSERT_NE(params.jsonPort, 0);
  Start([params](std::uint32_t hint) { return CreateProcessingInstance(params, hint); });
  ASSERT_EQ(lumatrek_GetProcessChunkFrames(engine->Instance()->Process()), 64u);
  TestStream stream = L24Stream();
  stream.makeFrames = IndexFrames;

  // Start: the first 48-frame packet asks for an instance of its size; meanwhile the packets
  // go through the FIFO of the chunk-64 instance. The new one takes over at the first packet
  // after it is there.
  ASSERT_TRUE(PlayUntilChunk(stream, 48, 48));
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(48)));
  }
  // The limiter's release: a setting that leaves audio below the ceiling unchanged.
  const nlohmann::json set = Control(params.jsonPort, R"({"set":{"limiter":{"release":123}}})");
  ASSERT_FALSE(set.is_discarded());
  ASSERT_FALSE(set.contains("error")) << set.dump();

  // A new size: its 21st packet asks for a new instance.
  for (int i = 0; i < 21; ++i) {
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(96)));
  }
  ASSERT_TRUE(PlayUntilChunk(stream, 96, 96));
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(Play(stream.Next(96)));
  }
  EXPECT_EQ(instancesMade.load(), 3);
  const nlohmann::json tree = Control(params.jsonPort, R"({"get":null})");
  EXPECT_EQ(tree["process"]["chunk"], 96);
  EXPECT_EQ(tree["limiter"]["release"], 123.0);
  ASSERT_EQ(Stop(), 0);

  // Every frame in order; only what still waits in the FIFO for a whole chunk or packet (less
  // than one of each) is not out yet.
  const std::vector<long> indices = FrameIndices(Outputs());
  ASSERT_GT(indices.size() + 96 + 96, stream.nextFrame);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    ASSERT_EQ(indices[i], static_cast<long>(i)) << "frame " << i;
  }
  EXPECT_EQ(realtime.StartingWith("Re-creating instance for chunk size "),
            (std::vector<std::string>{"Re-creating instance for chunk size 48 instead of 64",
                                      "Re-creating instance for chunk size 96 instead of 48"}));

  // Every instance gone: what the last one saved is what a new one starts from.
  engine.reset();
  const std::shared_ptr<ProcessingInstance> later = CreateProcessingInstance(params, 48);
  ASSERT_TRUE(later);
  EXPECT_EQ(Control(params.jsonPort, R"({"get":null})")["limiter"]["release"], 123.0);
}

} // namespace
