/*
 * Session glue for IPv4 UDP. It hands out a UDP transmitter only for the IPv4 UDP protocol and
 * builds CNAMEs with the shared CreateCNAME and the default system calls.
 */
#include "transport/RTPUDPv4Session.h"

#include "transport/CNAME.h"
#include "transport/RTPUDPv4Transmitter.h"

namespace transport {

std::unique_ptr<rtp::RTPTransmitter>
RTPUDPv4Session::NewTransmitter(rtp::TransmissionProtocol protocol) {
  if (protocol != rtp::TransmissionProtocol::IPv4UDPProto) {
    return nullptr;
  }
  return std::make_unique<RTPUDPv4Transmitter>();
}

int RTPUDPv4Session::CreateCNAME(uint8_t *buffer, size_t *length, bool resolve) {
  return transport::CreateCNAME(buffer, length, resolve, *GetTransmitter(), DefaultCNAMESystem());
}

} // namespace transport
