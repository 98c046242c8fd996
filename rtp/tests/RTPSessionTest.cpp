#include "FakeTransmitter.h"
#include "PacketBuilder.h"

#include "RTCPCompound.h"
#include "RTPHeaderParser.h"

#include <rtp/RTPSession.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace rtp::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPeerIP = 0x0a000002;

// A session on the fake transport with a clock the test moves and hooks that keep a log.
class TestSession : public RTPSession {
public:
  explicit TestSession(FakeTransmitter::Wire &wire) : wire_(wire) {}

  double now = 1000.0;
  std::vector<std::string> events;
  std::vector<Bytes> payloads;

protected:
  std::unique_ptr<RTPTransmitter> NewTransmitter(TransmissionProtocol) override {
    return std::make_unique<FakeTransmitter>(wire_);
  }
  RTPTime CurrentTime() const override { return RTPTime(now); }
  void OnRTPPacket(RTPPacket *packet, const RTPTime &, const RTPAddress *sender) override {
    events.push_back("rtp " + std::to_string(packet->GetExtendedSequenceNumber()));
    payloads.emplace_back(packet->GetPayloadData(),
                          packet->GetPayloadData() + packet->GetPayloadLength());
    EXPECT_NE(sender, nullptr);
  }
  void OnNewSource(RTPSourceData *s) override { events.push_back(Name("new", s)); }
  void OnRemoveSource(RTPSourceData *s) override { events.push_back(Name("remove", s)); }
  void OnBYEPacket(RTPSourceData *s) override {
    events.push_back(Name("bye", s) + " " + std::string(s->GetBYEReason()));
  }

private:
  static std::string Name(const char *what, const RTPSourceData *s) {
    return std::string(what) + " " + std::to_string(s->GetSSRC());
  }
  FakeTransmitter::Wire &wire_;
};

class RTPSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    params.SetOwnTimestampUnit(1.0 / 48000);
    params.SetProbationType(RTPSources::NoProbation);
    params.SetCNAME("me@here");
  }

  void Deliver(Bytes data, bool rtp = true, uint32_t ip = kPeerIP, uint16_t port = 5000) {
    wire.incoming.push_back(std::make_unique<RTPRawPacket>(
        std::move(data), std::make_unique<RTPIPv4Address>(ip, port), RTPTime(session.now), rtp));
    ASSERT_EQ(session.Poll(), 0);
  }

  std::vector<Bytes> SentRTCP() const {
    std::vector<Bytes> out;
    for (const auto &s : wire.sent) {
      if (s.rtcp) {
        out.push_back(s.data);
      }
    }
    return out;
  }

  // Moves the clock past any report interval and polls.
  void RunRTCPInterval() {
    session.now += 10.0;
    ASSERT_EQ(session.Poll(), 0);
  }

  FakeTransmitter::Wire wire;
  TestSession session{wire};
  RTPSessionParams params;
};

TEST_F(RTPSessionTest, CreateRefusesWhatItCannotDo) {
  RTPSession plain; // no transmitter for any protocol
  EXPECT_EQ(plain.Create(params), ERR_RTP_SESSION_UNSUPPORTEDPROTOCOL);
  EXPECT_FALSE(plain.IsActive());
  EXPECT_EQ(plain.Poll(), ERR_RTP_SESSION_NOTCREATED);
  EXPECT_EQ(plain.SendPacket("x", 1, 96, false, 1), ERR_RTP_SESSION_NOTCREATED);

  RTPSessionParams bad = params;
  bad.SetOwnTimestampUnit(0);
  EXPECT_EQ(session.Create(bad), ERR_RTP_SESSION_BADTIMESTAMPUNIT);
  bad = params;
  bad.SetMaximumPacketSize(20);
  EXPECT_EQ(session.Create(bad), ERR_RTP_SESSION_MAXPACKETSIZETOOSMALL);
  EXPECT_EQ(params.SetUsePollThread(true), ERR_RTP_SESSION_NOPOLLTHREAD);
  EXPECT_EQ(params.SetUsePollThread(false), 0);

  ASSERT_EQ(session.Create(params), 0);
  EXPECT_TRUE(session.IsActive());
  EXPECT_EQ(session.Create(params), ERR_RTP_SESSION_ALREADYCREATED);
}

TEST_F(RTPSessionTest, SendPacketWritesHeaderAndAdvancesSequenceAndTimestamp) {
  ASSERT_EQ(session.Create(params), 0);
  const Bytes payload{1, 2, 3, 4, 5, 6};
  ASSERT_EQ(session.SendPacket(payload.data(), payload.size(), 97, true, 48), 0);
  ASSERT_EQ(session.SendPacket(payload.data(), payload.size(), 97, false, 48), 0);
  ASSERT_EQ(wire.sent.size(), 2u);
  impl::RTPHeaderView a, b;
  ASSERT_TRUE(impl::ParseRTPHeader(wire.sent[0].data.data(), wire.sent[0].data.size(), a));
  ASSERT_TRUE(impl::ParseRTPHeader(wire.sent[1].data.data(), wire.sent[1].data.size(), b));
  EXPECT_TRUE(a.marker);
  EXPECT_FALSE(b.marker);
  EXPECT_EQ(a.payloadType, 97);
  EXPECT_EQ(a.ssrc, session.GetLocalSSRC());
  EXPECT_EQ(static_cast<uint16_t>(b.sequenceNumber - a.sequenceNumber), 1);
  EXPECT_EQ(b.timestamp - a.timestamp, 48u);
  EXPECT_EQ(Bytes(wire.sent[1].data.begin() + 12, wire.sent[1].data.end()), payload);

  EXPECT_EQ(session.SendPacket(payload.data(), payload.size(), 128, false, 48),
            ERR_RTP_SESSION_BADPAYLOADTYPE);
  const Bytes huge(1400 - 12 + 1, 0);
  EXPECT_EQ(session.SendPacket(huge.data(), huge.size(), 97, false, 48),
            ERR_RTP_SESSION_PACKETTOOLARGE);
  EXPECT_EQ(session.SendPacket(huge.data(), huge.size() - 1, 97, false, 48), 0);
}

TEST_F(RTPSessionTest, ReceivedPacketsReachHooksAndQueuesInOrder) {
  ASSERT_EQ(session.Create(params), 0);
  Deliver(RTP(77, 65534, 0, 96, {1, 2}));
  Deliver(RTP(77, 65535, 48, 96, {3}));
  Deliver(RTP(77, 0, 96, 96, {4}));        // the 16 bits wrap
  Deliver(RTP(77, 3, 240, 96, {5}));       // two lost
  Deliver({0x80, 96, 0});                  // too short: dropped without a trace
  Deliver(RTP(77, 4, 288, 96, {}), false); // arrives as RTCP and is not valid RTCP

  const std::vector<std::string> expected{"new 77", "rtp 65534", "rtp 65535", "rtp 65536",
                                          "rtp 65539"};
  EXPECT_EQ(session.events, expected);
  EXPECT_EQ(session.payloads.front(), (Bytes{1, 2}));

  RTPSourceData *source = session.GetSourceInfo(77);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->INF_GetNumPacketsReceived(), 4u);
  EXPECT_EQ(source->INF_GetNumPacketsLost(), 2);
  EXPECT_EQ(source->INF_GetExtendedHighestSequenceNumber(), 65539u);
  const auto *address = static_cast<const RTPIPv4Address *>(source->GetRTPDataAddress());
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->GetIP(), kPeerIP);
  EXPECT_EQ(address->GetPort(), 5000);

  ASSERT_EQ(session.BeginDataAccess(), 0);
  std::vector<uint32_t> drained;
  for (bool more = session.GotoFirstSourceWithData(); more;
       more = session.GotoNextSourceWithData()) {
    while (auto packet = session.GetNextPacket()) {
      drained.push_back(packet->GetExtendedSequenceNumber());
      session.DeletePacket(std::move(packet));
    }
  }
  ASSERT_EQ(session.EndDataAccess(), 0);
  EXPECT_EQ(drained, (std::vector<uint32_t>{65534, 65535, 65536, 65539}));
  EXPECT_FALSE(session.GotoFirstSourceWithData());
}

// RFC 3550 A.8 in the session's own units. A unit of 1/1024 s and arrivals on 1/16 s keep
// every value exact: 64 units per packet, one packet late by 64 units.
TEST_F(RTPSessionTest, InterarrivalJitterFollowsTheTransitTimes) {
  params.SetOwnTimestampUnit(1.0 / 1024);
  ASSERT_EQ(session.Create(params), 0);
  struct Arrival {
    double at;
    uint32_t timestamp;
    double jitter;
  };
  const Arrival arrivals[] = {
      {1000.0, 0, 0.0},        // the first transit only sets the reference
      {1000.0625, 64, 0.0},    // on time: D = 0
      {1000.1875, 128, 4.0},   // 64 units late: J += (64 - 0) / 16
      {1000.1875, 192, 7.75},  // on time again, D = 64 once more: J += (64 - 4) / 16
      {1000.25, 256, 7.265625} // D = 0: J += (0 - 7.75) / 16
  };
  uint16_t sequence = 10;
  for (const Arrival &a : arrivals) {
    session.now = a.at;
    Deliver(RTP(55, sequence++, a.timestamp, 96, {1}));
    const RTPSourceData *source = session.GetSourceInfo(55);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->INF_GetJitter(), a.jitter) << "timestamp " << a.timestamp;
  }
}

// Sequence numbers left in each source's queue, by SSRC, after taking them all out.
std::map<uint32_t, std::vector<uint16_t>> DrainAll(RTPSession &session) {
  std::map<uint32_t, std::vector<uint16_t>> queued;
  session.BeginDataAccess();
  for (bool more = session.GotoFirstSourceWithData(); more;
       more = session.GotoNextSourceWithData()) {
    while (auto packet = session.GetNextPacket()) {
      queued[packet->GetSSRC()].push_back(packet->GetSequenceNumber());
      session.DeletePacket(std::move(packet));
    }
  }
  session.EndDataAccess();
  return queued;
}

TEST_F(RTPSessionTest, FullQueuesDiscardTheOldestQueuedPacketOfAnySource) {
  params.SetMaximumQueuedPackets(3);
  ASSERT_EQ(session.Create(params), 0);
  Deliver(RTP(1, 10, 0, 96));
  Deliver(RTP(2, 20, 0, 96));
  Deliver(RTP(1, 11, 48, 96));
  Deliver(RTP(2, 21, 48, 96)); // the queues hold three: 1/10 makes room
  Deliver(RTP(1, 12, 96, 96)); // and then 2/20
  // The hooks saw every packet; the queues keep the newest three.
  EXPECT_EQ(session.events, (std::vector<std::string>{"new 1", "rtp 10", "new 2", "rtp 20",
                                                      "rtp 11", "rtp 21", "rtp 12"}));
  EXPECT_EQ(session.GetDiscardedPacketCount(), 2u);
  EXPECT_EQ(session.GetDroppedPacketCount(), 0u);
  EXPECT_EQ(DrainAll(session),
            (std::map<uint32_t, std::vector<uint16_t>>{{1, {11, 12}}, {2, {21}}}));

  params.SetMaximumQueuedPackets(0);
  TestSession other(wire);
  EXPECT_EQ(other.Create(params), ERR_RTP_SESSION_BADARGUMENT);
}

TEST_F(RTPSessionTest, DatagramsFindingNoStorageAreDroppedBeforeAnyHook) {
  params.SetMaximumQueuedPackets(1);
  ASSERT_EQ(session.Create(params), 0);
  // The application takes every packet and keeps it.
  std::vector<std::unique_ptr<RTPPacket>> held;
  uint16_t seq = 0;
  while (session.GetDroppedPacketCount() == 0 && seq < 1000) {
    Deliver(RTP(7, seq++, 0, 96));
    if (session.GotoFirstSourceWithData()) {
      held.push_back(session.GetNextPacket());
    }
  }
  // At least the allowance beyond the queue limit, and then a bound.
  EXPECT_GE(held.size(), 1 + RTPSessionParams::kHeldPacketAllowance);
  EXPECT_EQ(session.GetDroppedPacketCount(), 1u);
  EXPECT_EQ(session.payloads.size(), held.size()); // the dropped one met no hook...
  EXPECT_EQ(session.GetSourceInfo(7)->INF_GetNumPacketsReceived(), held.size()); // ...nor stats

  held.pop_back();
  Deliver(RTP(7, seq, 0, 96, {42}));
  EXPECT_EQ(session.payloads.back(), Bytes{42});
  EXPECT_EQ(session.GetDroppedPacketCount(), 1u);
}

TEST_F(RTPSessionTest, PacketsOutliveTheirSession) {
  ASSERT_EQ(session.Create(params), 0);
  Deliver(RTP(3, 1, 0, 96, {1, 2, 3}));
  Deliver(RTP(3, 2, 0, 96, {4})); // stays queued
  ASSERT_TRUE(session.GotoFirstSourceWithData());
  std::unique_ptr<RTPPacket> kept = session.GetNextPacket();
  session.Destroy();
  EXPECT_EQ(Bytes(kept->GetPayloadData(), kept->GetPayloadData() + kept->GetPayloadLength()),
            (Bytes{1, 2, 3}));
  // The sanitizer build checks that deleting it now frees the session's storage, once.
}

TEST_F(RTPSessionTest, LargeJumpIsTakenOnlyWhenTheNextPacketConfirmsIt) {
  ASSERT_EQ(session.Create(params), 0);
  Deliver(RTP(5, 100, 0, 96));
  Deliver(RTP(5, 30000, 0, 96)); // stray
  Deliver(RTP(5, 101, 0, 96));
  Deliver(RTP(5, 40000, 0, 96)); // a restarted sender...
  Deliver(RTP(5, 40001, 0, 96)); // ...confirmed
  const std::vector<std::string> expected{"new 5", "rtp 100", "rtp 101", "rtp 40001"};
  EXPECT_EQ(session.events, expected);
}

TEST_F(RTPSessionTest, ProbationHoldsANewSourceUntilTwoPacketsInSequence) {
  params.SetProbationType(RTPSources::ProbationStore);
  ASSERT_EQ(session.Create(params), 0);
  Deliver(RTP(8, 10, 0, 96));
  Deliver(RTP(8, 20, 0, 96)); // not in sequence: probation starts again
  EXPECT_FALSE(session.GotoFirstSourceWithData());
  Deliver(RTP(8, 21, 0, 96));
  EXPECT_EQ(session.events, (std::vector<std::string>{"new 8", "rtp 21"}));
  ASSERT_TRUE(session.GotoFirstSourceWithData());
  EXPECT_EQ(session.GetNextPacket()->GetSequenceNumber(), 20); // stored during probation
  EXPECT_EQ(session.GetNextPacket()->GetSequenceNumber(), 21);
}

TEST_F(RTPSessionTest, OwnLoopedPacketsAreDroppedAndACollisionChangesOurSSRC) {
  ASSERT_EQ(session.Create(params), 0);
  const uint32_t own = session.GetLocalSSRC();
  Deliver(RTP(own, 1, 0, 96), true, wire.self.GetIP(), wire.self.GetPort());
  EXPECT_TRUE(session.events.empty());
  Deliver(RTP(own, 1, 0, 96));
  EXPECT_NE(session.GetLocalSSRC(), own);
  EXPECT_EQ(session.events.front(), "new " + std::to_string(own));
}

TEST_F(RTPSessionTest, IncomingRTCPFillsSourceTableAndBYEEndsASource) {
  ASSERT_EQ(session.Create(params), 0);
  Bytes compound;
  AppendSR(compound, 42);
  AppendSDES(compound, 42, "peer@example");
  Deliver(compound, false);
  RTPSourceData *source = session.GetSourceInfo(42);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->SDES_GetCNAME(), "peer@example");
  EXPECT_TRUE(source->SR_HasInfo());
  EXPECT_EQ(source->SR_GetPacketCount(), 10u);
  EXPECT_EQ(source->GetRTPDataAddress(), nullptr);
  EXPECT_NE(source->GetRTCPDataAddress(), nullptr);

  // A valid SDES behind which the compound breaks: nothing of it is used.
  Bytes broken;
  AppendRR(broken, 42);
  AppendSDES(broken, 42, "other@example");
  broken.insert(broken.end(), {0x80, 201, 0, 9});
  Deliver(broken, false);
  EXPECT_EQ(source->SDES_GetCNAME(), "peer@example");

  Bytes bye;
  AppendRR(bye, 42);
  AppendBYE(bye, 42, "gone");
  Deliver(bye, false);
  EXPECT_TRUE(source->ReceivedBYE());
  RunRTCPInterval();
  RunRTCPInterval();
  EXPECT_EQ(session.events, (std::vector<std::string>{"new 42", "bye 42 gone", "remove 42"}));
  EXPECT_EQ(session.GetSourceInfo(42), nullptr);
}

TEST_F(RTPSessionTest, SilentSourceTimesOutAfterFiveReportIntervals) {
  ASSERT_EQ(session.Create(params), 0);
  const double start = session.now;
  Deliver(RTP(9, 1, 0, 96));
  const double interval = session.GetRTCPInterval().GetDouble(); // 5 s minimum here
  ASSERT_DOUBLE_EQ(interval, 5.0);
  while (session.GetSourceInfo(9) != nullptr && session.now < start + 100) {
    session.now += 0.5;
    ASSERT_EQ(session.Poll(), 0);
  }
  // Checked when a report goes out, which is at most 1.5 / (e - 1.5) intervals later.
  EXPECT_GT(session.now - start, 5 * interval);
  EXPECT_LT(session.now - start, 5 * interval + 1.5 / (std::exp(1.0) - 1.5) * interval + 0.5);
  EXPECT_EQ(session.events.back(), "remove 9");
}

class ReportReader : public impl::RTCPCompoundHandler {
public:
  void OnSenderReport(uint32_t ssrc, const impl::RTCPSenderInfo &info) override {
    kinds += "SR;";
    sender = ssrc;
    packets = info.packetCount;
    octets = info.octetCount;
  }
  void OnReceiverReport(uint32_t ssrc) override {
    kinds += "RR;";
    sender = ssrc;
  }
  void OnReportBlock(uint32_t, const impl::RTCPReportBlock &b) override { blocks.push_back(b); }
  void OnSDESItem(uint32_t, uint8_t type, const uint8_t *d, size_t n) override {
    if (type == 1) {
      cname.assign(reinterpret_cast<const char *>(d), n);
    }
  }
  void OnBYE(uint32_t ssrc, const uint8_t *reason, size_t n) override {
    kinds += "BYE;";
    bye = ssrc;
    byeReason.assign(reinterpret_cast<const char *>(reason), n);
  }
  std::string kinds, cname, byeReason;
  uint32_t sender = 0, bye = 0, packets = 0, octets = 0;
  std::vector<impl::RTCPReportBlock> blocks;
};

ReportReader Read(const Bytes &compound) {
  ReportReader r;
  EXPECT_TRUE(impl::ParseRTCPCompound(compound.data(), compound.size(), r));
  return r;
}

TEST_F(RTPSessionTest, SendsReceiverThenSenderReportsWithCNAMEAndBlocks) {
  ASSERT_EQ(session.Create(params), 0);
  session.now += 0.1;
  ASSERT_EQ(session.Poll(), 0);
  EXPECT_TRUE(SentRTCP().empty()); // not before the first interval

  Deliver(RTP(77, 1, 0, 96));
  Deliver(RTP(77, 3, 96, 96));
  RunRTCPInterval();
  ASSERT_EQ(SentRTCP().size(), 1u);
  ReportReader rr = Read(SentRTCP()[0]);
  EXPECT_EQ(rr.kinds, "RR;");
  EXPECT_EQ(rr.sender, session.GetLocalSSRC());
  EXPECT_EQ(rr.cname, "me@here");
  ASSERT_EQ(rr.blocks.size(), 1u);
  EXPECT_EQ(rr.blocks[0].ssrc, 77u);
  EXPECT_EQ(rr.blocks[0].packetsLost, 1);
  EXPECT_EQ(rr.blocks[0].fractionLost, 256 / 3);
  EXPECT_EQ(rr.blocks[0].extendedHighestSequence, 3u);

  const Bytes payload(100, 0);
  ASSERT_EQ(session.SendPacket(payload.data(), payload.size(), 96, false, 48), 0);
  RunRTCPInterval();
  ASSERT_EQ(SentRTCP().size(), 2u);
  ReportReader sr = Read(SentRTCP()[1]);
  EXPECT_EQ(sr.kinds, "SR;");
  EXPECT_EQ(sr.packets, 1u);
  EXPECT_EQ(sr.octets, 100u);
  EXPECT_TRUE(sr.blocks.empty()); // nothing heard since the last report
}

TEST_F(RTPSessionTest, BYEDestroySaysGoodbyeOnlyAfterSendingSomething) {
  ASSERT_EQ(session.Create(params), 0);
  session.BYEDestroy(RTPTime(1.0), "bye", 3);
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_FALSE(session.IsActive());
  EXPECT_TRUE(wire.destroyed);

  ASSERT_EQ(session.Create(params), 0);
  const uint32_t ssrc = session.GetLocalSSRC();
  ASSERT_EQ(session.SendPacket("ab", 2, 96, false, 1), 0);
  session.BYEDestroy(RTPTime(1.0), "quit", 4);
  ASSERT_EQ(SentRTCP().size(), 1u);
  ReportReader r = Read(SentRTCP()[0]);
  EXPECT_EQ(r.kinds, "SR;BYE;");
  EXPECT_EQ(r.bye, ssrc);
  EXPECT_EQ(r.byeReason, "quit");
}

// ---------------------------------------------------------------- a bounded source table

// A flood of new SSRCs over RTP (any payload type) and RTCP (receiver reports and SDES chunks)
// never grows the table past its room: each newcomer evicts the source silent the longest,
// never the stream the application follows, whose every packet arrives.
TEST_F(RTPSessionTest, NewSourcesInAFullTableEvictTheLongestSilentButNeverTheFollowedOne) {
  params.SetMaximumSources(4);
  ASSERT_EQ(session.Create(params), 0);
  constexpr uint32_t kStream = 0x5eed;
  uint16_t sequence = 100;
  Deliver(RTP(kStream, sequence++, 0, 96, {1}));
  session.FollowSource(kStream);
  const size_t streamPackets = session.payloads.size();

  uint32_t junk = 0x10000;
  for (int round = 0; round < 300; ++round) {
    Deliver(RTP(junk++, 1, 0, static_cast<uint8_t>(round % 128), {9}), true);
    Bytes report;
    AppendRR(report, junk++);
    AppendSDES(report, junk++, "junk@x");
    Deliver(report, false);
    if (round % 10 == 9) {
      Deliver(RTP(kStream, sequence++, 0, 96, {1}));
    }
    ASSERT_LE(session.GetSourceCount(), 4u);
  }
  ASSERT_NE(session.GetSourceInfo(kStream), nullptr);
  EXPECT_EQ(session.GetSourceInfo(kStream)->INF_GetNumPacketsReceived(), 31u);
  EXPECT_EQ(session.GetSourceInfo(kStream)->INF_GetNumPacketsLost(), 0);
  // 900 junk sources came, three of which are still there.
  EXPECT_EQ(session.GetEvictedSourceCount(), 900u - 3u);
  EXPECT_EQ(std::count_if(session.events.begin(), session.events.end(),
                          [](const std::string &e) { return e.rfind("remove ", 0) == 0; }),
            900 - 3);
  EXPECT_EQ(
      std::count(session.events.begin(), session.events.end(), "remove " + std::to_string(kStream)),
      0);
  // The queues give back the stream's packets and what junk still fits beside them.
  const auto queued = DrainAll(session);
  ASSERT_TRUE(queued.count(kStream));
  EXPECT_EQ(queued.at(kStream).back(), static_cast<uint16_t>(sequence - 1));
  EXPECT_GT(session.payloads.size(), streamPackets);

  params.SetMaximumSources(0);
  TestSession other(wire);
  EXPECT_EQ(other.Create(params), ERR_RTP_SESSION_BADARGUMENT);
}

// Only sources with queued packets are walked, in the order they got them; taking a source's
// last packet in the middle of the walk does not lose its place.
TEST_F(RTPSessionTest, TheDataWalkVisitsOnlySourcesWithPackets) {
  params.SetProbationType(RTPSources::ProbationStore);
  ASSERT_EQ(session.Create(params), 0);
  Deliver(RTP(1, 10, 0, 96)); // on probation: its packet is kept but not offered
  Deliver(RTP(2, 20, 0, 96));
  Deliver(RTP(2, 21, 0, 96));
  Deliver(RTP(3, 30, 0, 96));
  Deliver(RTP(3, 31, 0, 96));
  Bytes sdes;
  AppendSDES(sdes, 4, "quiet@x"); // a source without packets
  Deliver(sdes, false);
  EXPECT_EQ(session.GetSourceCount(), 4u);

  std::vector<uint32_t> visited;
  for (bool more = session.GotoFirstSourceWithData(); more;
       more = session.GotoNextSourceWithData()) {
    visited.push_back(session.GetCurrentSourceInfo()->GetSSRC());
    while (session.GetNextPacket()) {
    }
  }
  EXPECT_EQ(visited, (std::vector<uint32_t>{2, 3}));
  EXPECT_FALSE(session.GotoFirstSourceWithData());
  Deliver(RTP(1, 11, 0, 96)); // confirms source 1: both its packets are offered now
  EXPECT_EQ(DrainAll(session), (std::map<uint32_t, std::vector<uint16_t>>{{1, {10, 11}}}));
}

// Sources that filled a large table make the report interval long; they still leave after
// the bound on the member time-out, looked at even while no report is due.
TEST_F(RTPSessionTest, MemberTimeOutIsBoundedHoweverLongTheInterval) {
  params.SetMaximumSources(2000);
  params.SetMaximumMemberTimeout(RTPTime(20.0));
  ASSERT_EQ(session.Create(params), 0);
  for (uint32_t ssrc = 1; ssrc <= 1500;) {
    Bytes sdes{0x80, 202, 0, 0};
    int chunks = 0;
    for (; chunks < 31 && ssrc <= 1500; ++chunks, ++ssrc) {
      Put32(sdes, ssrc);
      sdes.insert(sdes.end(), {1, 2, 'x', 'y', 0, 0, 0, 0});
    }
    sdes[0] = static_cast<uint8_t>(0x80 | chunks);
    CloseRTCP(sdes, 0);
    Deliver(sdes, false);
  }
  ASSERT_EQ(session.GetSourceCount(), 1500u);
  ASSERT_GT(5 * session.GetRTCPInterval().GetDouble(), 100.0);
  const double start = session.now;
  while (session.GetSourceCount() > 0 && session.now < start + 100) {
    session.now += 0.5;
    ASSERT_EQ(session.Poll(), 0);
  }
  EXPECT_GT(session.now - start, 20.0);
  EXPECT_LE(session.now - start, 22.0);
}

TEST_F(RTPSessionTest, CNAMEComesFromTheHookWhenNotGivenAndIsCappedAt255) {
  params.SetCNAME("");
  ASSERT_EQ(session.Create(params), 0);
  EXPECT_EQ(std::string(session.GetLocalCNAME().begin(), session.GetLocalCNAME().end()),
            "fake.host");
  session.Destroy();
  params.SetCNAME(std::string(300, 'x'));
  ASSERT_EQ(session.Create(params), 0);
  EXPECT_EQ(session.GetLocalCNAME().size(), 255u);
}

// Every source heard from since the last report gets a block; 31 fit into one report, the
// rest go into further receiver reports of the same compound.
TEST_F(RTPSessionTest, MoreThan31SourcesSplitOverSeveralReceiverReports) {
  params.SetMaximumSources(100);
  ASSERT_EQ(session.Create(params), 0);
  for (uint32_t ssrc = 1; ssrc <= 40; ++ssrc) {
    Deliver(RTP(ssrc, 7, 0, 96));
  }
  RunRTCPInterval();
  ASSERT_EQ(SentRTCP().size(), 1u);
  const ReportReader r = Read(SentRTCP()[0]);
  EXPECT_EQ(r.kinds, "RR;RR;");
  EXPECT_EQ(r.cname, "me@here");
  std::vector<uint32_t> reported;
  for (const impl::RTCPReportBlock &b : r.blocks) {
    reported.push_back(b.ssrc);
  }
  std::sort(reported.begin(), reported.end());
  std::vector<uint32_t> expected(40);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(reported, expected);
  // The first report holds the most a report can.
  const Bytes compound = SentRTCP()[0];
  EXPECT_EQ(compound[0] & 0x1f, 31);
}

// RFC 3550 6.3.7: with 50 members or more a member that leaves holds its BYE back for an
// interval, within the caller's limit; with fewer it leaves at once.
TEST_F(RTPSessionTest, ByeIsHeldBackWithFiftyMembersOrMore) {
  params.SetMaximumSources(100);
  wire.clock = &session.now;
  struct Case {
    uint32_t others;
    double maxWait;
    bool heldBack;
  };
  for (const Case c : {Case{48, 30.0, false}, Case{49, 30.0, true}, Case{49, 0.25, true}}) {
    SCOPED_TRACE(c.others);
    wire.sent.clear();
    ASSERT_EQ(session.Create(params), 0);
    for (uint32_t ssrc = 1; ssrc <= c.others; ++ssrc) {
      Deliver(RTP(ssrc, 7, 0, 96));
    }
    ASSERT_EQ(session.SendPacket("ab", 2, 96, false, 1), 0);
    const double start = session.now;
    session.BYEDestroy(RTPTime(c.maxWait), nullptr, 0);
    ASSERT_EQ(SentRTCP().size(), 1u);
    EXPECT_EQ(Read(SentRTCP()[0]).kinds, "SR;RR;BYE;"); // the blocks past 31 in an RR
    const double heldFor = wire.sent.back().at - start;
    if (!c.heldBack) {
      EXPECT_EQ(heldFor, 0.0);
    } else if (c.maxWait < 1.0) {
      EXPECT_DOUBLE_EQ(heldFor, c.maxWait);
    } else {
      // An interval as computed for a new member: at least half the 2.5 s minimum.
      EXPECT_GT(heldFor, 1.0);
      EXPECT_LT(heldFor, c.maxWait);
    }
  }
}

// Timer reconsideration (RFC 3550 6.3.6 and A.7): members that arrive after a report was
// scheduled postpone it, and members that leave bring the next one forward.
TEST_F(RTPSessionTest, ReportsAreReconsideredAsMembersComeAndGo) {
  params.SetMaximumSources(100);
  params.SetSessionBandwidth(1000.0); // 50 bytes a second for RTCP: long intervals
  ASSERT_EQ(session.Create(params), 0);
  const double start = session.now;
  // Alone, the first report would go out within 1.5 / (e - 1.5) of half the minimum.
  const double aloneLatest = start + 1.5 * 2.5 / (std::exp(1.0) - 1.5);
  for (uint32_t ssrc = 1; ssrc <= 40; ++ssrc) {
    Deliver(RTP(ssrc, 7, 0, 96));
  }
  const double interval = session.GetRTCPInterval().GetDouble();
  ASSERT_GT(interval, 30.0);
  while (SentRTCP().empty() && session.now < start + 200) {
    session.now += 0.1;
    ASSERT_EQ(session.Poll(), 0);
  }
  ASSERT_EQ(SentRTCP().size(), 1u);
  EXPECT_GT(session.now, aloneLatest + 1.0); // postponed for the 40 newcomers
  const double firstReport = session.now;

  // 39 members say BYE a second later: two members are left of 41. The other one reports
  // then, so that it does not time out before our report (which would move the reference
  // again, by a random part of the wait).
  session.now += 1.0;
  for (uint32_t ssrc = 1; ssrc <= 39; ++ssrc) {
    Bytes bye;
    AppendRR(bye, ssrc);
    AppendBYE(bye, ssrc);
    Deliver(bye, false);
  }
  Bytes report;
  AppendRR(report, 40);
  Deliver(report, false);
  const double byes = session.now;
  const double twoMembers = session.GetRTCPInterval().GetDouble();
  while (SentRTCP().size() < 2 && session.now < byes + 200) {
    session.now += 0.1;
    ASSERT_EQ(session.Poll(), 0);
  }
  ASSERT_EQ(SentRTCP().size(), 2u);
  // Without reconsideration no report could follow the first before half an interval (for
  // 41 members, over e - 3/2); with it the rest of the wait shrinks to 2/41 of what it was,
  // and the report is due once an interval of the members left has passed.
  EXPECT_LT(session.now, firstReport + 0.5 * interval / (std::exp(1.0) - 1.5));
  EXPECT_LT(session.now - byes, 1.5 * twoMembers / (std::exp(1.0) - 1.5) + 1.0);
}

} // namespace
} // namespace rtp::test
