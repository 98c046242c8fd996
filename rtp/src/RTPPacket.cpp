#include "rtp/RTPPacket.h"

#include "RTPHeaderParser.h"

namespace rtp {

std::unique_ptr<RTPPacket> RTPPacket::Parse(std::unique_ptr<RTPRawPacket> &raw) {
  impl::RTPHeaderView view;
  if (!raw || !impl::ParseRTPHeader(raw->GetData(), raw->GetDataLength(), view)) {
    return nullptr;
  }
  auto packet = std::make_unique<RTPPacket>(Key{}, std::move(raw));
  packet->marker_ = view.marker;
  packet->hasExtension_ = view.hasExtension;
  packet->payloadType_ = view.payloadType;
  packet->csrcCount_ = view.csrcCount;
  packet->extendedSequence_ = view.sequenceNumber;
  packet->timestamp_ = view.timestamp;
  packet->ssrc_ = view.ssrc;
  packet->extensionId_ = view.extensionId;
  packet->csrcOffset_ = view.csrcOffset;
  packet->extensionOffset_ = view.extensionOffset;
  packet->extensionLength_ = view.extensionLength;
  packet->payloadOffset_ = view.payloadOffset;
  packet->payloadLength_ = view.payloadLength;
  return packet;
}

uint32_t RTPPacket::GetCSRC(int index) const {
  if (index < 0 || index >= csrcCount_) {
    return 0;
  }
  return impl::Read32(raw_->GetData() + csrcOffset_ + static_cast<size_t>(index) * 4);
}

const uint8_t *RTPPacket::GetExtensionData() const {
  return hasExtension_ ? raw_->GetData() + extensionOffset_ : nullptr;
}

} // namespace rtp
