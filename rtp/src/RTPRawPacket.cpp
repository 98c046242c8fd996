/*
 * Holds one received datagram in one of two ownership modes. The first owns a vector and a cloned
 * sender address. The second points into a pool block's buffer and keeps a copy of an IPv4 sender,
 * and the destroying delete releases that block through the stored pool.
 */
#include "rtp/RTPRawPacket.h"

#include "BlockPool.h"

namespace rtp {

// Owning mode: data_ and sender_ point into the members that were just moved in, so they stay
// valid for the object's lifetime.
RTPRawPacket::RTPRawPacket(std::vector<uint8_t> data, std::unique_ptr<RTPAddress> sender,
                           const RTPTime &receiveTime, bool isRTP)
    : ownedData_(std::move(data)), ownedSender_(std::move(sender)), data_(ownedData_.data()),
      length_(ownedData_.size()), sender_(ownedSender_.get()), receiveTime_(receiveTime),
      isRTP_(isRTP) {}

// Pooled mode: the bytes are not copied and remain those of the pool block, and the sender is
// copied into pooledSender_.
RTPRawPacket::RTPRawPacket(const uint8_t *data, size_t length, const RTPIPv4Address &sender,
                           const RTPTime &receiveTime, bool isRTP, impl::BlockPool *pool) noexcept
    : pooledSender_(sender), data_(data), length_(length), sender_(&pooledSender_),
      receiveTime_(receiveTime), isRTP_(isRTP), pool_(pool) {}

// The object may live in a pool block it was placed into, so release goes through
// DestroyAndRelease rather than plain deallocation.
void RTPRawPacket::operator delete(RTPRawPacket *packet, std::destroying_delete_t) noexcept {
  impl::DestroyAndRelease(packet, packet->pool_);
}

} // namespace rtp
