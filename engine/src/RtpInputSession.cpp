/*
 * Relays the RTP session's callbacks to the engine that owns this session: each received packet
 * goes to HandlePacket, and each source's arrival, loss or BYE goes to NoteSource. With no owner
 * set, every callback does nothing.
 */
#include "engine/RtpInputSession.h"

#include "engine/RtpEngine.h"

namespace engine {

void RtpInputSession::OnRTPPacket(rtp::RTPPacket *packet, const rtp::RTPTime &receiveTime,
                                  const rtp::RTPAddress *senderAddress) {
  if (owner_ != nullptr) {
    owner_->HandlePacket(packet, receiveTime, senderAddress);
  }
}

// NoteSource logs a source only when it has an IPv4 data address, and only as far as that event's
// rate limiter allows.
void RtpInputSession::OnNewSource(rtp::RTPSourceData *source) {
  if (owner_ != nullptr) {
    owner_->NoteSource(RtpEngine::SourceEvent::Added, *source);
  }
}

void RtpInputSession::OnRemoveSource(rtp::RTPSourceData *source) {
  // A source that said BYE was reported then.
  if (owner_ != nullptr && !source->ReceivedBYE()) {
    owner_->NoteSource(RtpEngine::SourceEvent::Lost, *source);
  }
}

void RtpInputSession::OnBYEPacket(rtp::RTPSourceData *source) {
  if (owner_ != nullptr) {
    owner_->NoteSource(RtpEngine::SourceEvent::Bye, *source);
  }
}

} // namespace engine
