/*
 * Exercises the UDPv4 transmitter on real loopback sockets. The lifecycle checks come first: Init
 * before Create, Create once until Destroy. Then come the receive path, port selection and reuse,
 * caller-supplied sockets, destinations and the connected single-destination mode, multicast
 * membership, accept and ignore lists, local address checks and waiting. Each test works on the
 * fixture's transmitter t and its peer socket. Each test reads the ports and descriptors it needs
 * back through PortsOf instead of choosing fixed numbers.
 */
#include "TransmitterFixture.h"

#include <rtp/RTPErrors.h>
#include <rtp/RTPIPv4Address.h>

#include <gtest/gtest.h>
#include <testsupport/OwnLoopback.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace transport::test {
namespace {

using testsupport::OwnLoopback;

// Where a chosen port is the point: an even pair the system picked free, on an address of this
// process's own. A fixed port there could still meet another program's wildcard bind.
uint16_t FreePortBase(uint32_t ip) {
  // Creates a probe transmitter with a system-chosen even pair on the given address and returns
  // its RTP port. The probe is destroyed on return, and the caller then binds that port
  // explicitly.
  RTPUDPv4TransmissionParams p;
  p.SetPortbase(0);
  p.SetBindIP(ip);
  RTPUDPv4Transmitter probe;
  EXPECT_EQ(probe.Init(false), 0);
  EXPECT_EQ(probe.Create(1400, &p), 0);
  return PortsOf(probe).rtp;
}

// Each call here is made in a state where it must fail, so the expected codes show which check
// each method makes first.
TEST_F(TransmitterTest, LifecycleChecksComeFirst) {
  RTPUDPv4TransmissionParams p;
  EXPECT_EQ(t.Create(1400, &p), rtp::ERR_RTP_UDPV4TRANS_NOTINIT);
  EXPECT_EQ(t.Poll(), rtp::ERR_RTP_UDPV4TRANS_NOTINIT);
  EXPECT_EQ(t.GetTransmissionInfo(), nullptr);
  // Init(true) asks for thread support, which this transmitter refuses with
  // ERR_RTP_NOTHREADSUPPORT.
  EXPECT_EQ(t.Init(true), rtp::ERR_RTP_NOTHREADSUPPORT);
  EXPECT_EQ(t.Init(false), 0);
  EXPECT_EQ(t.Init(false), rtp::ERR_RTP_UDPV4TRANS_ALREADYINIT);
  EXPECT_EQ(t.Poll(), rtp::ERR_RTP_UDPV4TRANS_NOTCREATED);
  EXPECT_EQ(t.AddDestination(RTPIPv4Address(kLoopback, 5000)), rtp::ERR_RTP_UDPV4TRANS_NOTCREATED);
  EXPECT_FALSE(t.SupportsMulticasting());
  EXPECT_EQ(t.GetNextPacket(), nullptr);

  // Carries a protocol other than IPv4 UDP, so Create must reject it as illegal parameters before
  // reading any field.
  class OtherParams : public rtp::RTPTransmissionParams {
  public:
    OtherParams() : RTPTransmissionParams(rtp::TransmissionProtocol::UserDefinedProto) {}
  } other;
  EXPECT_EQ(t.Create(1400, &other), rtp::ERR_RTP_UDPV4TRANS_ILLEGALPARAMETERS);
  p = Automatic();
  // 70000 bytes cannot fit a UDP datagram, and 65536 is one byte past the largest UDP length
  // field.
  EXPECT_EQ(t.Create(70000, &p), rtp::ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG);
  ASSERT_EQ(t.Create(1400, &p), 0);
  EXPECT_EQ(t.Create(1400, &p), rtp::ERR_RTP_UDPV4TRANS_ALREADYCREATED);
  EXPECT_EQ(t.SetMaximumPacketSize(65536), rtp::ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG);
  // 28 bytes is a 20-byte IPv4 header plus an 8-byte UDP header.
  EXPECT_EQ(t.GetHeaderOverhead(), 28u);
  EXPECT_TRUE(t.SupportsMulticasting());

  // The descriptors are captured before Destroy so that the test can check Destroy closed both of
  // them.
  const Ports ports = PortsOf(t);
  t.Destroy();
  EXPECT_FALSE(FdOpen(ports.rtpSocket));
  EXPECT_FALSE(FdOpen(ports.rtcpSocket));
  EXPECT_EQ(t.Poll(), rtp::ERR_RTP_UDPV4TRANS_NOTCREATED);
  ASSERT_EQ(t.Create(1400, &p), 0); // created again after Destroy
}

TEST_F(TransmitterTest, EachPollTakesOneDatagramOldestFirstAndNeverBlocks) {
  ASSERT_EQ(Create(t), 0);
  const Ports ports = PortsOf(t);
  EXPECT_EQ(t.Poll(), 0);
  EXPECT_FALSE(t.NewDataAvailable());

  for (uint8_t i = 1; i <= 3; ++i) {
    // Three datagrams are queued before any Poll, so the loop below shows that each Poll takes
    // exactly one, in sending order.
    ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, Bytes(20, i)));
  }
  for (uint8_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(t.Poll(), 0);
    const auto got = Drain(t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(20, i));
  }

  // The zero-length datagram goes first, so the next Poll must consume it and leave the 5-byte one
  // for the Poll after.
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, {}));
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, Bytes(5, 9)));
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_FALSE(t.NewDataAvailable()); // the empty datagram is consumed and queues nothing
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(5, 9)});
}

TEST_F(TransmitterTest, PacketCarriesSenderTimeAndSocketKind) {
  ASSERT_EQ(Create(t), 0);
  const Ports ports = PortsOf(t);
  Bytes rtcpLooking(40, 0);
  // Byte 1 is set to 201, an RTCP packet type, yet the datagram goes to the RTP socket. It must
  // still be marked RTP, because each socket decides the kind.
  rtcpLooking[1] = 201;
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, rtcpLooking));
  ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtcp, Bytes(8, 1)));
  const rtp::RTPTime before = rtp::RTPTime::CurrentTime();
  ASSERT_EQ(t.Poll(), 0); // one from each socket
  auto first = t.GetNextPacket();
  auto second = t.GetNextPacket();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->IsRTP()); // with separate sockets the socket alone decides
  EXPECT_FALSE(second->IsRTP());
  EXPECT_GE(first->GetReceiveTime().GetDouble(), before.GetDouble());
  const auto *from = static_cast<const RTPIPv4Address *>(first->GetSenderAddress());
  EXPECT_EQ(from->GetIP(), kLoopback);
  EXPECT_EQ(from->GetPort(), peer.Port());
  // The sender's RTCP port is taken as its RTP port plus one.
  EXPECT_EQ(from->GetRTCPSendPort(), peer.Port() + 1);
}

// With multiplexing, one socket on one even port carries both kinds. Each datagram is classified
// by its bytes: the test expects the 4-byte packet with type 201 and the one with 96 to be RTP,
// and the 40-byte one with 201 to be RTCP.
TEST_F(TransmitterTest, MultiplexedSocketSplitsRTPAndRTCPByPacketType) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetRTCPMultiplexing(true);
  ASSERT_EQ(Create(t, p), 0);
  const Ports ports = PortsOf(t);
  EXPECT_EQ(ports.rtpSocket, ports.rtcpSocket);
  EXPECT_EQ(ports.rtp, ports.rtcp);
  EXPECT_EQ(ports.rtp % 2, 0);

  Bytes rr(40, 0);
  rr[1] = 201;
  Bytes rtpLike(40, 0);
  rtpLike[1] = 96;
  const std::vector<Bytes> sent{Bytes{0x80, 201, 0, 0}, rr, rtpLike};
  std::vector<bool> isRTP;
  for (const Bytes &b : sent) {
    ASSERT_TRUE(peer.SendTo(kLoopback, ports.rtp, b));
    ASSERT_EQ(t.Poll(), 0);
  }
  EXPECT_EQ(Drain(t, &isRTP), sent);
  EXPECT_EQ(isRTP, (std::vector<bool>{true, false, true}));
}

TEST_F(TransmitterTest, ExplicitPortsAndTheirRefusals) {
  // The descriptor count is compared across the refused Create to show that nothing was opened or
  // leaked.
  const size_t before = OpenDescriptorCount();
  RTPUDPv4TransmissionParams odd;
  odd.SetPortbase(5001);
  EXPECT_EQ(Create(t, odd), rtp::ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN);
  EXPECT_EQ(OpenDescriptorCount(), before); // refused before any socket was made

  // The port above 65535 does not exist: RTCP stays on 65535.
  RTPUDPv4TransmissionParams top;
  top.SetPortbase(65535);
  top.SetAllowOddPortbase(true);
  top.SetBindIP(testsupport::OwnLoopback());
  top.reusePort = true;
  ASSERT_EQ(t.Create(1400, &top), 0);
  Ports ports = PortsOf(t);
  EXPECT_EQ(ports.rtp, 65535);
  EXPECT_EQ(ports.rtcp, 65535);
  t.Destroy();

  RTPUDPv4TransmissionParams forced;
  const uint32_t own = OwnLoopback();
  // A free even pair on this process's own loopback address. RTCP is forced to port base plus 7
  // instead of plus 1.
  const uint16_t kTakenPortBase = FreePortBase(own);
  forced.SetPortbase(kTakenPortBase);
  forced.SetForcedRTCPPort(kTakenPortBase + 7);
  forced.SetBindIP(own);
  ASSERT_EQ(t.Create(1400, &forced), 0);
  ports = PortsOf(t);
  EXPECT_EQ(ports.rtp, kTakenPortBase);
  EXPECT_EQ(ports.rtcp, kTakenPortBase + 7);

  RTPUDPv4Transmitter second;
  forced.SetForcedRTCPPort(0);
  const size_t open = OpenDescriptorCount();
  // t already holds the RTP port, so the bind fails. The unchanged descriptor count shows the
  // failed Create closed the sockets it had opened.
  EXPECT_EQ(Create(second, forced), rtp::ERR_RTP_UDPV4TRANS_CANTBINDRTPSOCKET);
  EXPECT_EQ(OpenDescriptorCount(), open);
  // RTP on base plus 6 can bind, but RTCP on base plus 7 is held by t. The count staying equal
  // shows that the RTP socket just bound was closed again.
  forced.SetPortbase(kTakenPortBase + 6); // RTCP on +7, taken
  EXPECT_EQ(second.Create(1400, &forced), rtp::ERR_RTP_UDPV4TRANS_CANTBINDRTCPSOCKET);
  EXPECT_EQ(OpenDescriptorCount(), open);
}

// With reusePort set on both, a second transmitter binds the same RTP and RTCP pair. A third
// without it is refused on the RTP bind.
TEST_F(TransmitterTest, TwoReusePortTransmittersShareOnePortBase) {
  RTPUDPv4TransmissionParams p;
  const uint32_t own = OwnLoopback();
  const uint16_t kReusePortBase = FreePortBase(own);
  p.SetPortbase(kReusePortBase);
  p.SetBindIP(own);
  p.reusePort = true;
  RTPUDPv4Transmitter second;
  ASSERT_EQ(Create(t, p), 0);
  ASSERT_EQ(Create(second, p), 0);
  EXPECT_EQ(PortsOf(second).rtp, kReusePortBase);
  EXPECT_EQ(PortsOf(second).rtcp, kReusePortBase + 1);

  RTPUDPv4Transmitter third;
  p.reusePort = false;
  EXPECT_EQ(Create(third, p), rtp::ERR_RTP_UDPV4TRANS_CANTBINDRTPSOCKET);
}

// Eight automatic creations each get an even RTP port with RTCP one above it. With anyRtcpPort,
// RTCP may land on any nonzero port other than RTP's.
TEST_F(TransmitterTest, AutomaticPortsAreAnEvenPairOrAnyRTCPPort) {
  for (int i = 0; i < 8; ++i) {
    RTPUDPv4Transmitter each;
    ASSERT_EQ(Create(each), 0);
    const Ports ports = PortsOf(each);
    EXPECT_EQ(ports.rtp % 2, 0);
    EXPECT_EQ(ports.rtcp, ports.rtp + 1);
  }
  RTPUDPv4TransmissionParams p = Automatic();
  p.anyRtcpPort = true;
  ASSERT_EQ(Create(t, p), 0);
  const Ports ports = PortsOf(t);
  EXPECT_NE(ports.rtp, 0);
  EXPECT_NE(ports.rtcp, 0);
  EXPECT_NE(ports.rtp, ports.rtcp);
}

TEST_F(TransmitterTest, ExistingSocketsAreCheckedUsedAndLeftOpen) {
  UdpSocket rtpSocket, rtcpSocket;
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const int unbound = socket(AF_INET, SOCK_DGRAM, 0);
  RTPUDPv4TransmissionParams p;
  // An unbound UDP socket is refused with ERR_RTP_SOCKET_PORTNOTSET.
  p.SetUseExistingSockets(unbound, rtcpSocket.Fd());
  EXPECT_EQ(Create(t, p), rtp::ERR_RTP_SOCKET_PORTNOTSET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  // The TCP socket is bound to a loopback port so that only its stream type, not a missing port,
  // causes the refusal.
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  p.SetUseExistingSockets(rtpSocket.Fd(), tcp);
  EXPECT_EQ(t.Create(1400, &p), rtp::ERR_RTP_SOCKET_NOTDATAGRAM);
  p.SetUseExistingSockets(rtpSocket.Fd(), rtcpSocket.Fd());
  ASSERT_EQ(t.Create(1400, &p), 0);
  EXPECT_EQ(PortsOf(t).rtp, rtpSocket.Port());
  EXPECT_EQ(PortsOf(t).rtcp, rtcpSocket.Port());
  // Destroy leaves open the sockets the caller supplied, since the caller still owns and closes
  // them.
  t.Destroy();
  EXPECT_TRUE(FdOpen(rtpSocket.Fd()));
  EXPECT_TRUE(FdOpen(rtcpSocket.Fd()));
  close(tcp);
  close(unbound);
}

TEST_F(TransmitterTest, SendsToEveryDestinationOnTheRightPorts) {
  ASSERT_EQ(Create(t), 0);
  UdpSocket a, b;
  // The third argument marks the address multiplexed, so RTCP goes to the same port as RTP.
  ASSERT_EQ(t.AddDestination(RTPIPv4Address(kLoopback, a.Port(), true)), 0);
  ASSERT_EQ(t.AddDestination(RTPIPv4Address(kLoopback, b.Port(), true)), 0);
  // Adding b's address again without the flag is still a duplicate, so the flag does not make a
  // separate entry.
  EXPECT_EQ(t.AddDestination(RTPIPv4Address(kLoopback, b.Port())),
            rtp::ERR_RTP_HASHTABLE_ELEMENTALREADYEXISTS);
  EXPECT_EQ(t.DeleteDestination(RTPIPv4Address(kLoopback, 9)),
            rtp::ERR_RTP_HASHTABLE_ELEMENTNOTFOUND);

  const Bytes rtpData(10, 1), rtcpData(12, 2);
  ASSERT_EQ(t.SendRTPData(rtpData.data(), rtpData.size()), 0);
  ASSERT_EQ(t.SendRTCPData(rtcpData.data(), rtcpData.size()), 0);
  EXPECT_EQ(a.Receive(), rtpData);
  EXPECT_EQ(a.Receive(), rtcpData); // multiplexed address: RTCP to the same port
  EXPECT_EQ(b.Receive(), rtpData);
  EXPECT_EQ(b.Receive(), rtcpData);

  // One byte over the maximum packet size of 1400 given at Create.
  const Bytes tooLong(1401, 0);
  EXPECT_EQ(t.SendRTPData(tooLong.data(), tooLong.size()),
            rtp::ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG);
  ASSERT_EQ(t.DeleteDestination(RTPIPv4Address(kLoopback, a.Port())), 0);
  t.ClearDestinations();
  EXPECT_EQ(t.SendRTPData(rtpData.data(), rtpData.size()), 0); // no destination is fine
}

// With one destination the RTP socket is connected to it, which spares a route look-up per
// packet. A peer that is not there refuses what comes; that costs those packets and nothing
// more, and a change of destination is followed.
TEST_F(TransmitterTest, ASingleDestinationIsSentToOverAConnectedSocket) {
  // Port of a socket opened and closed at once, so nothing listens there. ICMP refusals may come
  // back, but sends still return 0.
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetConnectToSingleDestination(true);
  ASSERT_EQ(Create(t, p), 0);
  const int rtpSocket = PortsOf(t).rtpSocket;
  // getpeername fails on an unconnected socket, so 0 here means the socket is not connected.
  auto connectedTo = [&]() -> uint16_t {
    sockaddr_in to{};
    socklen_t length = sizeof to;
    return getpeername(rtpSocket, reinterpret_cast<sockaddr *>(&to), &length) == 0
               ? ntohs(to.sin_port)
               : 0;
  };
  uint16_t closedPort = 0;
  {
    const UdpSocket gone;
    closedPort = gone.Port();
  }
  const Bytes data(10, 1);
  ASSERT_EQ(t.AddDestination(RTPIPv4Address(kLoopback, closedPort)), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(t.SendRTPData(data.data(), data.size()), 0);
    ASSERT_EQ(t.Poll(), 0); // reads the refusal, if it is still there, as nothing
  }
  EXPECT_TRUE(Drain(t).empty());
  // The socket stays connected to the closed port, and the refusals have queued no packet.
  EXPECT_EQ(connectedTo(), closedPort);

  UdpSocket a, b;
  // Clearing and adding a new single destination reconnects the socket to that one.
  t.ClearDestinations();
  ASSERT_EQ(t.AddDestination(RTPIPv4Address(kLoopback, a.Port())), 0);
  ASSERT_EQ(t.SendRTPData(data.data(), data.size()), 0);
  EXPECT_EQ(a.Receive(), data);
  EXPECT_EQ(connectedTo(), a.Port());

  // What the destination sends to the RTP port still arrives.
  ASSERT_TRUE(a.SendTo(kLoopback, PortsOf(t).rtp, Bytes(12, 3)));
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(12, 3)});

  // Two destinations: one send to each, on its own address.
  ASSERT_EQ(t.AddDestination(RTPIPv4Address(kLoopback, b.Port())), 0);
  const Bytes more(11, 2);
  ASSERT_EQ(t.SendRTPData(more.data(), more.size()), 0);
  EXPECT_EQ(a.Receive(), more);
  EXPECT_EQ(b.Receive(), more);
}

// The multicast interface is set to loopback so that the joins can succeed without a real network.
TEST_F(TransmitterTest, MulticastGroupsAreCheckedAndJoinedOnce) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetMulticastInterfaceIP(kLoopback);
  ASSERT_EQ(Create(t, p), 0);
  const RTPIPv4Address group(0xeffe1701, 5004);                     // 239.254.23.1
  EXPECT_EQ(t.JoinMulticastGroup(RTPIPv4Address(0xc0a8010a, 5004)), // 192.168.1.10
            rtp::ERR_RTP_UDPV4TRANS_NOTAMULTICASTADDRESS);
  ASSERT_EQ(t.JoinMulticastGroup(group), 0);
  // Joining a group twice and leaving one twice fail, because the groups are kept in a table keyed
  // by address.
  EXPECT_EQ(t.JoinMulticastGroup(group), rtp::ERR_RTP_HASHTABLE_ELEMENTALREADYEXISTS);
  EXPECT_EQ(t.LeaveMulticastGroup(group), 0);
  EXPECT_EQ(t.LeaveMulticastGroup(group), rtp::ERR_RTP_HASHTABLE_ELEMENTNOTFOUND);
  ASSERT_EQ(t.JoinMulticastGroup(group), 0);
  // LeaveAllMulticastGroups empties the table, so the same group can be joined again.
  t.LeaveAllMulticastGroups();
  EXPECT_EQ(t.JoinMulticastGroup(group), 0);
}

TEST_F(TransmitterTest, AcceptListWithAnExceptionLetsOnlyTheRestIn) {
  ASSERT_EQ(Create(t), 0);
  const uint16_t rtpPort = PortsOf(t).rtp;
  UdpSocket excepted, other, foreign(kLoopback2);
  // Entries are refused until the receive mode is set to AcceptSome.
  EXPECT_EQ(t.AddToAcceptList(RTPIPv4Address(kLoopback, 0)),
            rtp::ERR_RTP_UDPV4TRANS_DIFFERENTRECEIVEMODE);
  ASSERT_EQ(t.SetReceiveMode(rtp::RTPTransmitter::AcceptSome), 0);
  // Port 0 admits every port of that address. Deleting one port then excepts that sender, and a
  // second delete finds no such entry.
  ASSERT_EQ(t.AddToAcceptList(RTPIPv4Address(kLoopback, 0)), 0);
  ASSERT_EQ(t.DeleteFromAcceptList(RTPIPv4Address(kLoopback, excepted.Port())), 0);
  EXPECT_EQ(t.DeleteFromAcceptList(RTPIPv4Address(kLoopback, excepted.Port())),
            rtp::ERR_RTP_UDPV4TRANS_NOSUCHENTRY);
  EXPECT_EQ(t.DeleteFromAcceptList(RTPIPv4Address(0x7f000003, 1)),
            rtp::ERR_RTP_UDPV4TRANS_NOSUCHENTRY);

  ASSERT_TRUE(excepted.SendTo(kLoopback, rtpPort, {1}));
  ASSERT_TRUE(other.SendTo(kLoopback, rtpPort, {2}));
  ASSERT_TRUE(foreign.SendTo(kLoopback, rtpPort, {3}));
  // One Poll per datagram. Only other's {2} is kept: excepted is the exception, and foreign sends
  // from an address with no entry.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(t.Poll(), 0);
  }
  EXPECT_EQ(Drain(t), std::vector<Bytes>{{2}});

  // Ignore mode: the same entries now keep senders out.
  ASSERT_EQ(t.SetReceiveMode(rtp::RTPTransmitter::IgnoreSome), 0);
  // In ignore mode other's {4} is dropped and excepted's {5} passes.
  ASSERT_EQ(t.AddToIgnoreList(RTPIPv4Address(kLoopback, other.Port())), 0);
  ASSERT_TRUE(other.SendTo(kLoopback, rtpPort, {4}));
  ASSERT_TRUE(excepted.SendTo(kLoopback, rtpPort, {5}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(t.Poll(), 0);
  }
  EXPECT_EQ(Drain(t), std::vector<Bytes>{{5}});
}

TEST_F(TransmitterTest, LocalAddressesAndHostName) {
  ASSERT_EQ(Create(t), 0);
  const Ports ports = PortsOf(t);
  auto info = t.GetTransmissionInfo();
  const auto &ips = static_cast<const RTPUDPv4TransmissionInfo &>(*info).GetLocalIPList();
  EXPECT_NE(std::find(ips.begin(), ips.end(), kLoopback), ips.end());
  t.DeleteTransmissionInfo(std::move(info));

  // Loopback with the transmitter's own RTP or RTCP port counts as its own. The peer's port and
  // null do not.
  EXPECT_TRUE(t.ComesFromThisTransmitter(LoopbackAddress(ports.rtp).get()));
  EXPECT_TRUE(t.ComesFromThisTransmitter(LoopbackAddress(ports.rtcp).get()));
  EXPECT_FALSE(t.ComesFromThisTransmitter(LoopbackAddress(peer.Port()).get()));
  EXPECT_FALSE(t.ComesFromThisTransmitter(nullptr));

  uint8_t name[256];
  size_t length = sizeof name;
  ASSERT_EQ(t.GetLocalHostName(name, &length), 0);
  EXPECT_GT(length, 0u);
  // With a zero buffer the call fails and writes the required length, which must equal the one
  // reported earlier.
  size_t tiny = 0;
  EXPECT_EQ(t.GetLocalHostName(name, &tiny), rtp::ERR_RTP_UDPV4TRANS_CANTGETLOCALHOSTNAME_TOOSMALL);
  EXPECT_EQ(tiny, length);

  RTPUDPv4Transmitter listed;
  RTPUDPv4TransmissionParams p = Automatic();
  // A local IP list given in the params replaces the detected one, so the loopback address no
  // longer counts as local.
  p.SetLocalIPList({0x0a000001});
  ASSERT_EQ(Create(listed, p), 0);
  EXPECT_FALSE(listed.ComesFromThisTransmitter(LoopbackAddress(PortsOf(listed).rtp).get()));
}

TEST_F(TransmitterTest, WaitReturnsOnDataOrAtOnceWithATinyDelay) {
  ASSERT_EQ(Create(t), 0);
  bool available = true;
  // A 0.5 ms delay rounds to 0 ms, so the wait returns at once with nothing available.
  EXPECT_EQ(t.WaitForIncomingData(rtp::RTPTime(0.0005), &available), 0); // 0 ms
  EXPECT_FALSE(available);
  ASSERT_TRUE(peer.SendTo(kLoopback, PortsOf(t).rtcp, {1, 2}));
  // A negative delay waits without limit, but the datagram is already there, so it returns at
  // once.
  EXPECT_EQ(t.WaitForIncomingData(rtp::RTPTime(-1.0), &available), 0);
  EXPECT_TRUE(available);
  // AbortWait outside a wait is refused.
  EXPECT_EQ(t.AbortWait(), rtp::ERR_RTP_UDPV4TRANS_NOTWAITING);
}

} // namespace
} // namespace transport::test
