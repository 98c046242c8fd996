// The packet handler must not touch the heap in steady state. The packets are built
// beforehand and handed to HandlePacket as the receive session would; only the handler's own
// thread is counted (the library's and the worker's threads may allocate as they like).
#include "RtpTestSupport.h"

#include <plog/ProgramLogging.h>
#include <rtp/RTPIPv4Address.h>
#include <rtp/RTPPacket.h>
#include <rtp/RTPRawPacket.h>

#include <gtest/gtest.h>
#include <testsupport/CountingAllocator.h>

namespace {

using namespace engine;

using namespace rtptest;

struct Packet {
  std::unique_ptr<rtp::RTPPacket> packet;
  rtp::RTPIPv4Address sender{kLoopback, 40000};
};

// A stream of packets of that size, parsed as the receive session parses them.
std::vector<Packet> Stream(std::size_t count, unsigned frames) {
  std::vector<Packet> packets(count);
  for (std::size_t i = 0; i < count; ++i) {
    const RtpHeader header{96, static_cast<std::uint16_t>(100 + i),
                           static_cast<std::uint32_t>(i * frames), 0x1234};
    std::vector<std::uint8_t> bytes =
        BuildRtp(header, Encode(TestFrames(i * frames, frames), SAMPLE_FORMAT_S16_BE));
    auto raw = std::make_unique<rtp::RTPRawPacket>(std::move(bytes), packets[i].sender.Clone(),
                                                   rtp::RTPTime::CurrentTime(), true);
    packets[i].packet = rtp::RTPPacket::Parse(raw);
  }
  return packets;
}

struct AllocationCase {
  const char *name;
  unsigned packetFrames;
  std::uint16_t framesPerPacket;
};

void PrintTo(const AllocationCase &c, std::ostream *out) { *out << c.name; }

class RtpPacketAllocationTest : public testing::TestWithParam<AllocationCase> {};

// With nobody to send to: the direct path's send fails (and logs) every time, the FIFO path
// takes the processed packets out and drops them. Both run the whole handler otherwise.
TEST_P(RtpPacketAllocationTest, SteadyStreamAllocatesNothing) {
  const AllocationCase &c = GetParam();
  plog::SetUpProgramLogging(); // the real-time logger writes into its ring
  StoreDir store;
  const TestClock clock; // no packet ever seems late
  RtpEngine engine(
      [&](std::uint32_t hint) {
        return CreateProcessingInstance(TestInstanceParams(store), hint, OnlyChunk64);
      },
      clock);
  ASSERT_EQ(engine.Configure(kLoopback, 5004, 0, 0, 2, SAMPLE_FORMAT_S16_BE, 96, 0, 48000,
                             c.framesPerPacket, 0, 0),
            0);
  std::vector<Packet> packets = Stream(140, c.packetFrames);
  const rtp::RTPTime now = rtp::RTPTime::CurrentTime();
  // The first packet may rebuild the instance; the next ones find it there.
  engine.HandlePacket(packets[0].packet.get(), now, &packets[0].sender);
  engine.WaitInstance();
  ASSERT_TRUE(engine.Instance());
  for (std::size_t i = 1; i < 40; ++i) {
    engine.HandlePacket(packets[i].packet.get(), now, &packets[i].sender);
  }

  const testsupport::CountAllocations allocations;
  for (std::size_t i = 40; i < packets.size(); ++i) {
    engine.HandlePacket(packets[i].packet.get(), now, &packets[i].sender);
  }
  EXPECT_EQ(allocations.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, RtpPacketAllocationTest,
                         testing::Values(AllocationCase{"Direct", 64, 0},
                                         AllocationCase{"Fifo", 48, 100}),
                         [](const testing::TestParamInfo<AllocationCase> &info) {
                           return info.param.name;
                         });

} // namespace
