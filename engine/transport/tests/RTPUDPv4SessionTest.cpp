// Two sessions over the system's transport on loopback: RTP, RTCP with the CNAME, and BYE.

#include "Loopback.h"

#include <transport/RTPUDPv4Session.h>

#include <rtp/RTPIPv4Address.h>

#include <gtest/gtest.h>

namespace transport::test {
namespace {

// Records the payload bytes and sequence number of each RTP packet handed to OnRTPPacket and
// counts BYE packets, so the test can compare what arrived with what was sent.
class RecordingSession : public RTPUDPv4Session {
public:
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint16_t> sequence;
  int byes = 0;

protected:
  void OnRTPPacket(rtp::RTPPacket *p, const rtp::RTPTime &, const rtp::RTPAddress *) override {
    payloads.emplace_back(p->GetPayloadData(), p->GetPayloadData() + p->GetPayloadLength());
    sequence.push_back(p->GetSequenceNumber());
  }
  void OnBYEPacket(rtp::RTPSourceData *) override { ++byes; }
};

// The 48 kHz timestamp unit matches the increment of 48 per packet below. No probation lets the
// receiver deliver a new sender's first packets at once. The 0.02 s minimum RTCP interval makes
// sender reports and SDES arrive soon, so the wait loop ends quickly.
rtp::RTPSessionParams FastParams() {
  rtp::RTPSessionParams p;
  p.SetOwnTimestampUnit(1.0 / 48000);
  p.SetProbationType(rtp::RTPSources::NoProbation);
  p.SetMinimumRTCPTransmissionInterval(rtp::RTPTime(0.02));
  return p;
}

// Port base 0 has the system pick the ports, so both sessions can share this one params object on
// loopback.
RTPUDPv4TransmissionParams LoopbackPorts() {
  RTPUDPv4TransmissionParams p;
  p.SetPortbase(0);
  p.SetBindIP(kLoopback);
  return p;
}

TEST(RTPUDPv4Session, PacketsCNAMEAndBYECrossLoopback) {
  RecordingSession receiver;
  RTPUDPv4Session sender;
  const auto transmission = LoopbackPorts();
  ASSERT_EQ(receiver.Create(FastParams(), &transmission), 0);
  ASSERT_EQ(sender.Create(FastParams(), &transmission), 0);
  // The receiver's port was picked by the system and is read back from its transmission info.
  ASSERT_EQ(sender.AddDestination(rtp::RTPIPv4Address(kLoopback, RTPPort(receiver))), 0);

  // The CNAME rule applies when none is given: user, at sign, host.
  const auto &cname = sender.GetLocalCNAME();
  const std::string own(cname.begin(), cname.end());
  EXPECT_NE(own.find('@'), std::string::npos);
  EXPECT_LE(own.size(), 255u);

  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t i = 0; i < 10; ++i) {
    sent.emplace_back(288, i);
    // Payload type 96, no marker, timestamp advanced by 48 units, which is 1 ms at 1/48000.
    ASSERT_EQ(sender.SendPacket(sent.back().data(), sent.back().size(), 96, false, 48), 0);
  }
  // Until the receiver has every packet and has heard the sender's RTCP (a guard, not a
  // timing requirement: the loop ends as soon as both are there).
  const rtp::RTPTime deadline = rtp::RTPTime::CurrentTime() + rtp::RTPTime(20.0);
  auto learned = [&] {
    const rtp::RTPSourceData *s = receiver.GetSourceInfo(sender.GetLocalSSRC());
    return s != nullptr && s->SDES_GetCNAME() == own;
  };
  // Both sessions are polled each round: the receiver to take in data, the sender so that it gets
  // to send its RTCP.
  while ((receiver.payloads.size() < sent.size() || !learned()) &&
         rtp::RTPTime::CurrentTime() < deadline) {
    ASSERT_EQ(receiver.WaitForIncomingData(rtp::RTPTime(0.01)), 0);
    ASSERT_EQ(receiver.Poll(), 0);
    ASSERT_EQ(sender.Poll(), 0);
  }
  EXPECT_EQ(receiver.payloads, sent);
  EXPECT_TRUE(learned());
  const rtp::RTPSourceData *source = receiver.GetSourceInfo(sender.GetLocalSSRC());
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->SR_HasInfo());
  EXPECT_EQ(source->INF_GetNumPacketsLost(), 0);

  // Sends a BYE with the three-byte reason "end", allowing up to 1 s before the session is torn
  // down.
  sender.BYEDestroy(rtp::RTPTime(1.0), "end", 3);
  while (receiver.byes == 0 && rtp::RTPTime::CurrentTime() < deadline) {
    ASSERT_EQ(receiver.WaitForIncomingData(rtp::RTPTime(0.01)), 0);
    ASSERT_EQ(receiver.Poll(), 0);
  }
  EXPECT_EQ(receiver.byes, 1);
}

TEST(RTPUDPv4Session, OnlyIPv4UDPIsOffered) {
  RTPUDPv4Session session;
  EXPECT_EQ(session.Create(FastParams(), nullptr, rtp::TransmissionProtocol::IPv6UDPProto),
            rtp::ERR_RTP_SESSION_UNSUPPORTEDPROTOCOL);
}

} // namespace
} // namespace transport::test
