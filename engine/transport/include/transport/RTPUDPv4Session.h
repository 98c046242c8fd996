#pragma once

#include <rtp/RTPSession.h>

namespace transport {

// An RTP session over the system's own transport: RTPUDPv4Transmitter for IPv4/UDP, and the
// system's CNAME rule when the parameters carry no CNAME. The engine's sessions are (or
// derive from) this class.
class RTPUDPv4Session : public rtp::RTPSession {
protected:
  std::unique_ptr<rtp::RTPTransmitter> NewTransmitter(rtp::TransmissionProtocol protocol) override;
  [[nodiscard]] int CreateCNAME(uint8_t *buffer, size_t *length, bool resolve) override;
};

} // namespace transport
