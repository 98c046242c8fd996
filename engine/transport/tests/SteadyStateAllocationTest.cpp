// The packet path allocates nothing once it runs: two sessions on loopback, one sending with
// SendPacket, one receiving as the RTP engine does (wait, Poll with OnRTPPacket, drain),
// RTCP going out and coming in meanwhile; every operator new of this thread is counted.

#include "Loopback.h"

#include <transport/RTPUDPv4Session.h>

#include <rtp/RTPIPv4Address.h>

#include <gtest/gtest.h>
#include <testsupport/CountingAllocator.h>

namespace transport::test {
namespace {

// Counts the members it dropped. A stall of the test thread longer than five report intervals
// (25 ms here, easily had on a loaded machine) times the other session out, and learning it
// again allocates: what was counted across such a stall says nothing about the steady state.
class Session : public RTPUDPv4Session {
public:
  size_t removed = 0;

protected:
  void OnRemoveSource(rtp::RTPSourceData *) override { ++removed; }
};

class ReceivingSession : public Session {
public:
  size_t packets = 0;
  uint32_t sum = 0;

protected:
  void OnRTPPacket(rtp::RTPPacket *p, const rtp::RTPTime &, const rtp::RTPAddress *) override {
    ++packets;
    for (size_t i = 0; i < p->GetPayloadLength(); ++i) {
      sum += p->GetPayloadData()[i];
    }
  }
};

struct Setup {
  const char *name;
  bool multiplexed;
  bool readyOnly;
};

class SteadyStateAllocation : public ::testing::TestWithParam<Setup> {
protected:
  void SetUp() override {
    rtp::RTPSessionParams params;
    params.SetOwnTimestampUnit(1.0 / 48000);
    params.SetProbationType(rtp::RTPSources::NoProbation);
    params.SetMaximumPacketSize(16384);
    // Reports every few milliseconds, so that RTCP runs through the counted loop too.
    params.SetSessionBandwidth(1e7);
    params.SetMinimumRTCPTransmissionInterval(rtp::RTPTime(0.005));
    RTPUDPv4TransmissionParams transmission;
    transmission.SetPortbase(0);
    transmission.SetBindIP(kLoopback);
    transmission.SetRTCPMultiplexing(GetParam().multiplexed);
    transmission.SetReadReadySocketsOnly(GetParam().readyOnly);
    ASSERT_EQ(receiver.Create(params, &transmission), 0);
    ASSERT_EQ(sender.Create(params, &transmission), 0);
    auto info = receiver.GetTransmissionInfo();
    const auto &udp = static_cast<const RTPUDPv4TransmissionInfo &>(*info);
    const rtp::RTPIPv4Address to(kLoopback, udp.GetRTPPort(), GetParam().multiplexed);
    receiver.DeleteTransmissionInfo(std::move(info));
    ASSERT_EQ(sender.AddDestination(to), 0);
  }

  // One packet through, as the RTP engine's loop takes it; false when it does not arrive.
  bool Step(const uint8_t *payload, size_t length) {
    if (sender.SendPacket(payload, length, 96, false, 48) != 0 || sender.Poll() != 0) {
      return false;
    }
    const size_t before = receiver.packets;
    for (int i = 0; i < 100 && receiver.packets == before; ++i) {
      if (receiver.WaitForIncomingData(rtp::RTPTime(0.1)) != 0 || receiver.Poll() != 0) {
        return false;
      }
    }
    DrainQueues(receiver);
    return receiver.packets == before + 1;
  }

  ReceivingSession receiver;
  Session sender;
};

TEST_P(SteadyStateAllocation, SendReceiveHandleAndDeleteAllocateNothing) {
  const std::vector<uint8_t> payload(48 * 2 * 3, 0x11); // 48 frames of L24 stereo
  auto reportedPackets = [&] {
    const rtp::RTPSourceData *s = receiver.GetSourceInfo(sender.GetLocalSSRC());
    return s != nullptr && s->SR_HasInfo() ? s->SR_GetPacketCount() : 0;
  };
  // The deadline is a guard, not a timing requirement: each loop ends as soon as its
  // condition holds.
  const rtp::RTPTime deadline = rtp::RTPTime::CurrentTime() + rtp::RTPTime(60.0);

  // Warm-up: the receiver learns the sender from its first packet and the sender's RTCP
  // address from its first report.
  int warmUp = 0;
  while ((warmUp < 100 || reportedPackets() == 0) && rtp::RTPTime::CurrentTime() < deadline) {
    ASSERT_TRUE(Step(payload.data(), payload.size()));
    ++warmUp;
  }
  ASSERT_NE(reportedPackets(), 0u);

  // Counted: many packets, and at least one more report on the way; again where a member
  // timed out meanwhile.
  constexpr int kPackets = 3000;
  int sent = 0;
  int delivered = 0;
  size_t counted = 0;
  uint32_t reportedBefore = 0;
  size_t removedBefore = 0;
  do {
    removedBefore = receiver.removed + sender.removed;
    reportedBefore = reportedPackets();
    sent = delivered = 0;
    const testsupport::CountAllocations count;
    while ((sent < kPackets || reportedPackets() <= reportedBefore) &&
           rtp::RTPTime::CurrentTime() < deadline) {
      delivered += Step(payload.data(), payload.size()) ? 1 : 0;
      ++sent;
    }
    counted = count.Count();
  } while (receiver.removed + sender.removed != removedBefore &&
           rtp::RTPTime::CurrentTime() < deadline);
  EXPECT_EQ(receiver.removed + sender.removed, removedBefore) << "no window without a stall";
  EXPECT_EQ(counted, 0u);
  EXPECT_EQ(delivered, sent);
  EXPECT_GE(sent, kPackets);
  EXPECT_GT(reportedPackets(), reportedBefore);
  EXPECT_EQ(receiver.GetDroppedPacketCount(), 0u);
  EXPECT_EQ(receiver.GetDiscardedPacketCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sockets, SteadyStateAllocation,
                         ::testing::Values(Setup{"SeparateRTCPReadyOnly", false, true},
                                           Setup{"SeparateRTCPReadEachPoll", false, false},
                                           Setup{"Multiplexed", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace transport::test
