// The transmitter's receive path: bounded storage with a stated policy when it runs out,
// datagrams of any length kept whole, and the same datagrams in the same order whether Poll
// reads every socket or only those a wait found readable.

#include "TransmitterFixture.h"

#include <rtp/RTPErrors.h>

#include <cstddef>

namespace transport::test {
namespace {

Bytes Pattern(size_t length) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) {
    b[i] = static_cast<uint8_t>(i * 7 + length);
  }
  return b;
}

TEST_F(TransmitterTest, DatagramsOfAnyLengthArriveWhole) {
  ASSERT_EQ(Create(t), 0); // maximum packet size 1400
  const Ports ports = PortsOf(t);
  for (const size_t length : {1u, 1399u, 1400u, 1401u, 5000u, 20000u}) {
    ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, Pattern(length))) << length;
    ASSERT_EQ(t.Poll(), 0);
    EXPECT_EQ(Drain(t), std::vector<Bytes>{Pattern(length)}) << length;
  }
  EXPECT_EQ(t.GetDroppedPacketCount(), 0u);
}

TEST_F(TransmitterTest, WhenEveryBufferIsHeldADatagramIsReadDroppedAndCounted) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetPacketBufferCount(2);
  ASSERT_EQ(Create(t, p), 0);
  const Ports ports = PortsOf(t);
  for (uint8_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, Bytes(20, i)));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(t.Poll(), 0); // one datagram per Poll, buffer or not
  }
  EXPECT_EQ(t.GetDroppedPacketCount(), 1u);
  auto first = t.GetNextPacket();
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(20, 2)});
  first.reset(); // both buffers back

  ASSERT_EQ(t.Poll(), 0);
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(20, 4)}); // the third was the one dropped

  // Longer than the maximum packet size: two large buffers, then the same policy.
  std::vector<std::unique_ptr<rtp::RTPRawPacket>> held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, Pattern(3000)));
    ASSERT_EQ(t.Poll(), 0);
    while (auto packet = t.GetNextPacket()) {
      held.push_back(std::move(packet));
    }
  }
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(t.GetDroppedPacketCount(), 2u);
  EXPECT_EQ(Bytes(held[1]->GetData(), held[1]->GetData() + held[1]->GetDataLength()),
            Pattern(3000));
}

TEST_F(TransmitterTest, PacketsOutliveTheTransmitterThatReadThem) {
  auto transmitter = std::make_unique<RTPUDPv4Transmitter>();
  ASSERT_EQ(Create(*transmitter), 0);
  ASSERT_TRUE(peer.SendTo(kLoopback, PortsOf(*transmitter).rtp, Pattern(100)));
  ASSERT_EQ(transmitter->Poll(), 0);
  auto packet = transmitter->GetNextPacket();
  ASSERT_NE(packet, nullptr);
  transmitter.reset();
  EXPECT_EQ(Bytes(packet->GetData(), packet->GetData() + packet->GetDataLength()), Pattern(100));
}

// Polls as a caller does that reads every socket every time, or that waits before each Poll
// and has Poll read only what the wait found (the wait takes no time: loopback delivers
// within sendto).
class PollModeTest : public TransmitterTest, public ::testing::WithParamInterface<bool> {
protected:
  bool ReadyOnly() const { return GetParam(); }
  int CreateInMode() {
    RTPUDPv4TransmissionParams p = Automatic();
    p.SetReadReadySocketsOnly(ReadyOnly());
    return Create(t, p);
  }
  int PollOnce() {
    if (ReadyOnly() && t.WaitForIncomingData(rtp::RTPTime(0.0)) != 0) {
      return -1;
    }
    return t.Poll();
  }
};

// Datagrams that wait are taken oldest first: one a Poll when Poll reads every socket, all
// of them in one Poll when it reads what the wait found.
TEST_P(PollModeTest, WaitingDatagramsAreTakenOldestFirst) {
  ASSERT_EQ(CreateInMode(), 0);
  const Ports ports = PortsOf(t);
  std::vector<bool> isRTP;
  for (uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtcp, Bytes(8, i)));
  }
  if (ReadyOnly()) {
    ASSERT_EQ(PollOnce(), 0);
    EXPECT_EQ(Drain(t, &isRTP), (std::vector<Bytes>{Bytes(8, 1), Bytes(8, 2), Bytes(8, 3)}));
  } else {
    for (uint8_t i = 1; i <= 3; ++i) {
      ASSERT_EQ(PollOnce(), 0);
      EXPECT_EQ(Drain(t, &isRTP), std::vector<Bytes>{Bytes(8, i)});
    }
  }
  ASSERT_EQ(PollOnce(), 0);
  EXPECT_TRUE(Drain(t).empty());

  // After the socket was found empty, what arrives next is read by the next Poll, beside the
  // RTP socket's datagram and after it.
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtcp, Bytes(8, 4)));
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, Bytes(12, 5)));
  ASSERT_EQ(PollOnce(), 0);
  EXPECT_EQ(Drain(t, &isRTP), (std::vector<Bytes>{Bytes(12, 5), Bytes(8, 4)}));
  EXPECT_EQ(isRTP, (std::vector<bool>{false, false, false, true, false}));
}

INSTANTIATE_TEST_SUITE_P(Modes, PollModeTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ReadyOnly" : "EveryPoll"; });

// A socket that the last wait did not find readable is not read: what arrives after the wait
// waits for the next one.
TEST_F(TransmitterTest, ReadyOnlyPollReadsWhatTheWaitFound) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetReadReadySocketsOnly(true);
  ASSERT_EQ(Create(t, p), 0);
  const Ports ports = PortsOf(t);
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, Bytes(12, 1)));
  bool available = false;
  ASSERT_EQ(t.WaitForIncomingData(rtp::RTPTime(5.0), &available), 0);
  EXPECT_TRUE(available);
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtcp, Bytes(8, 2)));
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(12, 1)});
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_TRUE(Drain(t).empty());
  ASSERT_EQ(t.WaitForIncomingData(rtp::RTPTime(5.0)), 0);
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(8, 2)});
}

// One wait over two transmitters ends for data on either, and each then reads only its own
// readable socket.
TEST_F(TransmitterTest, OneWaitServesSeveralTransmitters) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetReadReadySocketsOnly(true);
  RTPUDPv4Transmitter other;
  ASSERT_EQ(Create(t, p), 0);
  ASSERT_EQ(Create(other, p), 0);
  rtp::RTPTransmitter *const others[] = {&other};
  ASSERT_TRUE(peer.SendTo(kLoopback, PortsOf(other).rtcp, Bytes(8, 3)));
  ASSERT_EQ(t.WaitTogether(rtp::RTPTime(-1.0), others), 0); // no limit: the data ends it
  ASSERT_EQ(t.Poll(), 0);
  ASSERT_EQ(other.Poll(), 0);
  EXPECT_TRUE(Drain(t).empty());
  std::vector<bool> isRTP;
  EXPECT_EQ(Drain(other, &isRTP), std::vector<Bytes>{Bytes(8, 3)});
  EXPECT_EQ(isRTP, std::vector<bool>{false});

  ASSERT_TRUE(peer.SendTo(kLoopback, PortsOf(t).rtp, Bytes(12, 4)));
  ASSERT_EQ(t.WaitTogether(rtp::RTPTime(-1.0), others), 0);
  ASSERT_EQ(other.Poll(), 0);
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_TRUE(Drain(other).empty());
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(12, 4)});

  // The wait keeps what it watches from one call to the next: the other made anew (its new
  // sockets may take the old descriptor numbers) is watched on its new sockets. The limit is
  // only a safety net: the datagram ends the wait.
  other.Destroy();
  ASSERT_EQ(other.Create(1400, &p), 0);
  ASSERT_TRUE(peer.SendTo(kLoopback, PortsOf(other).rtp, Bytes(12, 5)));
  ASSERT_EQ(t.WaitTogether(rtp::RTPTime(60.0), others), 0);
  ASSERT_EQ(other.Poll(), 0);
  EXPECT_EQ(Drain(other), std::vector<Bytes>{Bytes(12, 5)});
}

// A backlog on the RTP socket is taken in batches, without a wait between them while a
// batch comes whole. Within a batch a datagram of a sender that
// is ignored is dropped; the others keep their order and bytes, a datagram longer than the
// maximum packet size too, but for one followed by another such in the same batch, which is
// dropped and counted.
TEST_F(TransmitterTest, BehindAStreamAPollTakesWhatWaitsInBatches) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetReadReadySocketsOnly(true);
  ASSERT_EQ(Create(t, p), 0); // maximum packet size 1400
  const uint16_t rtpPort = PortsOf(t).rtp;
  UdpSocket ignored;
  ASSERT_EQ(t.SetReceiveMode(rtp::RTPTransmitter::IgnoreSome), 0);
  ASSERT_EQ(t.AddToIgnoreList(RTPIPv4Address(kLoopback, ignored.Port())), 0);
  std::vector<Bytes> kept;
  for (uint8_t i = 1; i <= 12; ++i) {
    if (i == 3) {
      ASSERT_TRUE(ignored.SendTo(kLoopback, rtpPort, Bytes(20, i)));
    } else if (i == 5) {
      ASSERT_TRUE(peer.SendTo(kLoopback, rtpPort, Pattern(3000)));
    } else if (i == 7) {
      ASSERT_TRUE(peer.SendTo(kLoopback, rtpPort, Pattern(2000)));
      kept.push_back(Pattern(2000));
    } else {
      ASSERT_TRUE(peer.SendTo(kLoopback, rtpPort, Pattern(100 + i)));
      kept.push_back(Pattern(100 + i));
    }
  }
  // The first wait finds them there; the next one is left out after a whole batch, and the
  // second batch finds the socket empty.
  std::vector<Bytes> got;
  int polls = 0;
  for (; polls < 12 && got.size() < kept.size(); ++polls) {
    bool available = false;
    ASSERT_EQ(t.WaitForIncomingData(rtp::RTPTime(5.0), &available), 0);
    EXPECT_TRUE(available);
    ASSERT_EQ(t.Poll(), 0);
    for (Bytes &b : Drain(t)) {
      got.push_back(std::move(b));
    }
  }
  EXPECT_EQ(got, kept);
  EXPECT_LE(polls, 3);
  EXPECT_EQ(t.GetDroppedPacketCount(), 1u);
  bool available = true;
  ASSERT_EQ(t.WaitForIncomingData(rtp::RTPTime(0.0), &available), 0);
  EXPECT_FALSE(available);
}

TEST_F(TransmitterTest, ZeroPacketBuffersAreRefusedBeforeAnySocket) {
  const size_t before = OpenDescriptorCount();
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetPacketBufferCount(0);
  EXPECT_EQ(Create(t, p), rtp::ERR_RTP_UDPV4TRANS_ILLEGALPARAMETERS);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

} // namespace
} // namespace transport::test
