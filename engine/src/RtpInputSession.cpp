#include "engine/RtpInputSession.h"

#include "engine/IPv4Text.h"
#include "engine/RtpEngine.h"

#include <plog/Log.h>
#include <rtp/RTPIPv4Address.h>

#include <ios>

namespace engine {

namespace {

// Packet thread. A source's arrival or departure, when its RTP address is known.
void LogSource(const char *event, const rtp::RTPSourceData &source) {
  const rtp::RTPAddress *address = source.GetRTPDataAddress();
  if (address == nullptr || address->GetAddressType() != rtp::RTPAddress::IPv4Address) {
    return;
  }
  const auto &ipv4 = static_cast<const rtp::RTPIPv4Address &>(*address);
  LOG_RT(plog::info) << event << std::hex << source.GetSSRC() << std::dec
                     << " from IP:" << FormatIPv4(ipv4.GetIP()) << ":" << ipv4.GetPort();
}

} // namespace

void RtpInputSession::OnRTPPacket(rtp::RTPPacket *packet, const rtp::RTPTime &receiveTime,
                                  const rtp::RTPAddress *senderAddress) {
  if (owner_ != nullptr) {
    owner_->HandlePacket(packet, receiveTime, senderAddress);
  }
}

void RtpInputSession::OnNewSource(rtp::RTPSourceData *source) {
  LogSource("Adding destination SSRC ", *source);
}

void RtpInputSession::OnRemoveSource(rtp::RTPSourceData *source) {
  // A source that said BYE was reported then.
  if (!source->ReceivedBYE()) {
    LogSource("Deleting destination (LOST) SSRC ", *source);
  }
}

void RtpInputSession::OnBYEPacket(rtp::RTPSourceData *source) {
  LogSource("Deleting destination (BYE) SSRC ", *source);
}

} // namespace engine
