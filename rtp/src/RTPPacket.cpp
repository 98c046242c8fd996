/*
 * Builds parsed RTP packets over a raw packet they take ownership of. Parse allocates with
 * make_unique, while FromPool places the packet in a pool block. The destroying delete sends
 * either kind through DestroyAndRelease with the pool recorded at construction. Accessors read the
 * CSRCs and the extension straight from the raw bytes, using the parsed offsets.
 */
#include "rtp/RTPPacket.h"

#include "BlockPool.h"
#include "RTPHeaderParser.h"

namespace rtp {

// Copies the parsed view once, so later getters never re-parse. The extended sequence starts as
// the plain 16-bit wire number.
RTPPacket::RTPPacket(Key, std::unique_ptr<RTPRawPacket> raw, const impl::RTPHeaderView &view,
                     impl::BlockPool *pool) noexcept
    : raw_(std::move(raw)), marker_(view.marker), hasExtension_(view.hasExtension),
      payloadType_(view.payloadType), csrcCount_(view.csrcCount),
      extendedSequence_(view.sequenceNumber), timestamp_(view.timestamp), ssrc_(view.ssrc),
      extensionId_(view.extensionId), csrcOffset_(view.csrcOffset),
      extensionOffset_(view.extensionOffset), extensionLength_(view.extensionLength),
      payloadOffset_(view.payloadOffset), payloadLength_(view.payloadLength), pool_(pool) {}

// raw is moved from only when parsing succeeds. On failure the caller still owns the raw packet
// and can reuse or release it.
std::unique_ptr<RTPPacket> RTPPacket::Parse(std::unique_ptr<RTPRawPacket> &raw) {
  impl::RTPHeaderView view;
  if (!raw || !impl::ParseRTPHeader(raw->GetData(), raw->GetDataLength(), view)) {
    return nullptr;
  }
  // A null pool marks a heap-allocated packet, so the destroying delete does not hand it back to a
  // pool.
  return std::make_unique<RTPPacket>(Key{}, std::move(raw), view, nullptr);
}

std::unique_ptr<RTPPacket> RTPPacket::FromPool(impl::BlockPool &pool,
                                               std::unique_ptr<RTPRawPacket> &raw,
                                               const impl::RTPHeaderView &view) noexcept {
  // When the pool is empty this returns null before touching raw, so the caller keeps the raw
  // packet.
  void *block = pool.Acquire();
  if (block == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<RTPPacket>(::new (block) RTPPacket(Key{}, std::move(raw), view, &pool));
}

// The destroying delete is needed because pooled packets were never allocated by operator new.
// Destruction and release go through one path that uses the stored pool.
void RTPPacket::operator delete(RTPPacket *packet, std::destroying_delete_t) noexcept {
  impl::DestroyAndRelease(packet, packet->pool_);
}

uint32_t RTPPacket::GetCSRC(int index) const {
  // An out-of-range index gives 0, which cannot be told apart from a real CSRC of 0.
  if (index < 0 || index >= csrcCount_) {
    return 0;
  }
  return impl::Read32(raw_->GetData() + csrcOffset_ + static_cast<size_t>(index) * 4);
}

const uint8_t *RTPPacket::GetExtensionData() const {
  return hasExtension_ ? raw_->GetData() + extensionOffset_ : nullptr;
}

} // namespace rtp
