#pragma once

#include <rtp/RTPAbortDescriptors.h>
#include <rtp/RTPSessionParams.h>
#include <rtp/RTPTransmissionParams.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transport {

// Creation parameters of RTPUDPv4Transmitter. Addresses are IPv4 in host byte order.
class RTPUDPv4TransmissionParams : public rtp::RTPTransmissionParams {
public:
  RTPUDPv4TransmissionParams() : RTPTransmissionParams(rtp::TransmissionProtocol::IPv4UDPProto) {}

  // RTP port to bind; 0 = choose an even RTP port and the RTCP port just above it.
  void SetPortbase(uint16_t port) { portbase_ = port; }
  uint16_t GetPortbase() const { return portbase_; }
  void SetBindIP(uint32_t ip) { bindIP_ = ip; }
  uint32_t GetBindIP() const { return bindIP_; }
  // Interface of every multicast join and leave; 0 = any.
  void SetMulticastInterfaceIP(uint32_t ip) { multicastInterfaceIP_ = ip; }
  uint32_t GetMulticastInterfaceIP() const { return multicastInterfaceIP_; }
  // The transmitter's own addresses; empty = read from the host's interfaces.
  void SetLocalIPList(std::vector<uint32_t> ips) { localIPs_ = std::move(ips); }
  const std::vector<uint32_t> &GetLocalIPList() const { return localIPs_; }
  void ClearLocalIPList() { localIPs_.clear(); }
  void SetMulticastTTL(uint8_t ttl) { multicastTTL_ = ttl; }
  uint8_t GetMulticastTTL() const { return multicastTTL_; }
  void SetRTPSendBuffer(int size) { rtpSendBuffer_ = size; }
  int GetRTPSendBuffer() const { return rtpSendBuffer_; }
  void SetRTPReceiveBuffer(int size) { rtpReceiveBuffer_ = size; }
  int GetRTPReceiveBuffer() const { return rtpReceiveBuffer_; }
  void SetRTCPSendBuffer(int size) { rtcpSendBuffer_ = size; }
  int GetRTCPSendBuffer() const { return rtcpSendBuffer_; }
  void SetRTCPReceiveBuffer(int size) { rtcpReceiveBuffer_ = size; }
  int GetRTCPReceiveBuffer() const { return rtcpReceiveBuffer_; }
  // RTP and RTCP on one socket and port.
  void SetRTCPMultiplexing(bool mux) { rtcpMultiplexing_ = mux; }
  bool GetRTCPMultiplexing() const { return rtcpMultiplexing_; }
  void SetAllowOddPortbase(bool allow) { allowOddPortbase_ = allow; }
  bool GetAllowOddPortbase() const { return allowOddPortbase_; }
  // RTCP port with an explicit port base; 0 = port base + 1.
  void SetForcedRTCPPort(uint16_t port) { forcedRTCPPort_ = port; }
  uint16_t GetForcedRTCPPort() const { return forcedRTCPPort_; }

  // SO_REUSEPORT on the sockets before they are bound (explicit port base only).
  bool reusePort = false;
  // With automatic ports and separate sockets, the RTCP socket takes any free port.
  bool anyRtcpPort = false;

  // Receive buffers of the maximum packet size reserved at Create: enough for a session's
  // full queues, the packets its application holds and the datagrams of one Poll. At least 1.
  void SetPacketBufferCount(size_t count) { packetBufferCount_ = count; }
  size_t GetPacketBufferCount() const { return packetBufferCount_; }
  static constexpr size_t kDefaultPacketBufferCount =
      rtp::RTPSessionParams::kDefaultMaximumQueuedPackets +
      rtp::RTPSessionParams::kHeldPacketAllowance + 2;

  // Poll reads only the sockets that the last wait (WaitForIncomingData or WaitTogether)
  // found readable, each until a read finds it empty, and each read takes in what waits on
  // the socket, up to a few datagrams, oldest first; without it, Poll reads every socket every
  // time, one datagram each. For callers that wait before each Poll: reads of empty sockets
  // are left out, and so are waits while the RTP socket holds a backlog (its last read took
  // in all it could). Before the first wait every socket is read.
  void SetReadReadySocketsOnly(bool readyOnly) { readReadySocketsOnly_ = readyOnly; }
  bool GetReadReadySocketsOnly() const { return readReadySocketsOnly_; }

  // With separate sockets of its own, connect the RTP socket to the destination whenever
  // there is exactly one (at the next RTP send after the destinations changed), so that
  // sending needs no route look-up per packet. The RTP socket then hears only from the
  // destination it was last connected to, also once there are more destinations again. A
  // destination that is not there refuses some packets (ECONNREFUSED, sent back through
  // ICMP): the sends of those are lost, which changes nothing for a peer that is not there,
  // and the refusal is cleared by the send or the read that meets it.
  void SetConnectToSingleDestination(bool connect) { connectSingleDestination_ = connect; }
  bool GetConnectToSingleDestination() const { return connectSingleDestination_; }

  // Sockets to use instead of new ones; the transmitter never closes them.
  void SetUseExistingSockets(int rtpSocket, int rtcpSocket) {
    useExistingSockets_ = true;
    existingRTPSocket_ = rtpSocket;
    existingRTCPSocket_ = rtcpSocket;
  }
  bool GetUseExistingSockets(int &rtpSocket, int &rtcpSocket) const {
    rtpSocket = existingRTPSocket_;
    rtcpSocket = existingRTCPSocket_;
    return useExistingSockets_;
  }
  // Shared descriptors that wake a waiting call; null = the transmitter's own.
  void SetCreatedAbortDescriptors(rtp::RTPAbortDescriptors *descriptors) {
    abortDescriptors_ = descriptors;
  }
  rtp::RTPAbortDescriptors *GetCreatedAbortDescriptors() const { return abortDescriptors_; }

private:
  uint16_t portbase_ = 5000;
  uint32_t bindIP_ = 0;
  uint32_t multicastInterfaceIP_ = 0;
  std::vector<uint32_t> localIPs_;
  uint8_t multicastTTL_ = 1;
  int rtpSendBuffer_ = 32768;
  int rtpReceiveBuffer_ = 32768;
  int rtcpSendBuffer_ = 32768;
  int rtcpReceiveBuffer_ = 32768;
  bool rtcpMultiplexing_ = false;
  bool allowOddPortbase_ = false;
  uint16_t forcedRTCPPort_ = 0;
  size_t packetBufferCount_ = kDefaultPacketBufferCount;
  bool readReadySocketsOnly_ = false;
  bool connectSingleDestination_ = false;
  bool useExistingSockets_ = false;
  int existingRTPSocket_ = 0;
  int existingRTCPSocket_ = 0;
  rtp::RTPAbortDescriptors *abortDescriptors_ = nullptr;
};

} // namespace transport
