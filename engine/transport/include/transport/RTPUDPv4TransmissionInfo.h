/*
 * Describes an IPv4/UDP transmitter's local addresses, socket descriptors and ports, all fixed at
 * construction and only read back afterwards; the base class is told the protocol so that callers
 * can identify this kind of info.
 */
#pragma once

#include <rtp/RTPTransmissionParams.h>

#include <cstdint>
#include <vector>

namespace transport {

// What RTPUDPv4Transmitter tells about itself: its local addresses, sockets and ports.
class RTPUDPv4TransmissionInfo : public rtp::RTPTransmissionInfo {
public:
  // The protocol tag is always IPv4UDPProto, and the address list is moved in rather than copied.
  RTPUDPv4TransmissionInfo(std::vector<uint32_t> localIPs, int rtpSocket, int rtcpSocket,
                           uint16_t rtpPort, uint16_t rtcpPort)
      : RTPTransmissionInfo(rtp::TransmissionProtocol::IPv4UDPProto),
        localIPs_(std::move(localIPs)), rtpSocket_(rtpSocket), rtcpSocket_(rtcpSocket),
        rtpPort_(rtpPort), rtcpPort_(rtcpPort) {}

  // Returned by reference, so it stays valid only while this object lives.
  const std::vector<uint32_t> &GetLocalIPList() const { return localIPs_; }
  int GetRTPSocket() const { return rtpSocket_; }
  int GetRTCPSocket() const { return rtcpSocket_; }
  uint16_t GetRTPPort() const { return rtpPort_; }
  uint16_t GetRTCPPort() const { return rtcpPort_; }

private:
  std::vector<uint32_t> localIPs_;
  int rtpSocket_;
  int rtcpSocket_;
  uint16_t rtpPort_;
  uint16_t rtcpPort_;
};

} // namespace transport
