#pragma once

#include "rtp/RTPAddress.h"

#include <cstdint>

namespace rtp {

// IPv4 address with an RTP port and the port RTCP goes to: the next port, or the RTP port
// itself when the address is made for RTP/RTCP multiplexing. All values in host byte order.
class RTPIPv4Address final : public RTPAddress {
public:
  explicit RTPIPv4Address(uint32_t ip = 0, uint16_t port = 0, bool rtcpMux = false)
      : RTPAddress(IPv4Address), ip_(ip), port_(port),
        rtcpPort_(rtcpMux ? port : static_cast<uint16_t>(port + 1)) {}

  uint32_t GetIP() const { return ip_; }
  void SetIP(uint32_t ip) { ip_ = ip; }
  uint16_t GetPort() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  uint16_t GetRTCPSendPort() const { return rtcpPort_; }
  void SetRTCPSendPort(uint16_t port) { rtcpPort_ = port; }

  std::unique_ptr<RTPAddress> Clone() const override;
  bool IsSameAddress(const RTPAddress &other) const override;
  bool IsFromSameHost(const RTPAddress &other) const override;

private:
  uint32_t ip_;
  uint16_t port_;
  uint16_t rtcpPort_;
};

} // namespace rtp
