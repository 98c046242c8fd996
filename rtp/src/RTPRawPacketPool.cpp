/*
 * Manages fixed blocks that each hold an RTPRawPacket followed by its receive buffer. Data is read
 * into a free block's buffer first, through FreeBuffer or a Reservation. Take or Keep then
 * constructs the packet object in that same block, so no bytes are copied. The packet's destroying
 * delete returns the block.
 */
#include "rtp/RTPRawPacketPool.h"

#include "BlockPool.h"

#include "rtp/RTPErrors.h"

#include <algorithm>
#include <cstring>

namespace rtp {

namespace {
// The buffer follows the packet object in its block, at an offset that keeps it aligned.
constexpr size_t kBufferOffset = (sizeof(RTPRawPacket) + alignof(std::max_align_t) - 1) /
                                 alignof(std::max_align_t) * alignof(std::max_align_t);
} // namespace

int RTPRawPacketPool::Create(size_t count, size_t bufferSize) {
  // Any earlier pool is dropped first, so after a failure the pool has no blocks and Take returns
  // null.
  Destroy();
  pool_ = impl::BlockPool::Create(count, kBufferOffset + bufferSize);
  if (!pool_) {
    return ERR_RTP_OUTOFMEM;
  }
  bufferSize_ = bufferSize;
  return 0;
}

void RTPRawPacketPool::Destroy() noexcept {
  pool_.reset();
  bufferSize_ = 0;
}

size_t RTPRawPacketPool::GetCount() const { return pool_ ? pool_->Count() : 0; }

size_t RTPRawPacketPool::GetAvailableCount() const { return pool_ ? pool_->Available() : 0; }

// Gives the buffer of the block that the next Take will acquire, so a receive can write there
// before the packet exists. It returns null when there is no pool or no free block.
uint8_t *RTPRawPacketPool::FreeBuffer() const noexcept {
  void *block = pool_ ? pool_->Peek() : nullptr;
  return block != nullptr ? static_cast<uint8_t *>(block) + kBufferOffset : nullptr;
}

// Exposes up to min(max, kMaxFreeBuffers) free buffers for a batched receive without acquiring
// them. Without a pool the reservation has a count of 0.
RTPRawPacketPool::Reservation RTPRawPacketPool::Reserve(size_t max) noexcept {
  Reservation reservation;
  reservation.pool_ = this;
  if (!pool_) {
    return reservation;
  }
  void *blocks[kMaxFreeBuffers];
  reservation.count_ = pool_->PeekMany(blocks, std::min(max, kMaxFreeBuffers));
  for (size_t i = 0; i < reservation.count_; ++i) {
    reservation.buffers_[i] = static_cast<uint8_t *>(blocks[i]) + kBufferOffset;
  }
  return reservation;
}

// Slots must be kept in increasing order. For example, with three buffers reserved and data in
// slots 0 and 2, keeping 0 uses block 0. Keeping 2 then copies slot 2's bytes into slot 1's buffer
// and takes that block. Keeping 0 again afterwards returns null.
std::unique_ptr<RTPRawPacket> RTPRawPacketPool::Reservation::Keep(size_t slot, size_t length,
                                                                  const RTPIPv4Address &sender,
                                                                  const RTPTime &receiveTime,
                                                                  bool isRTP) noexcept {
  if (slot >= count_ || slot < kept_ || length > pool_->bufferSize_) {
    return nullptr;
  }
  // The pool's next Take uses the buffer of the first slot not yet kept.
  if (slot != kept_) {
    std::memcpy(buffers_[kept_], buffers_[slot], length);
  }
  ++kept_;
  return pool_->Take(length, sender, receiveTime, isRTP);
}

// Returns null without a pool, for a length over the buffer size, or when no block is free. The
// bytes must already be in FreeBuffer().
std::unique_ptr<RTPRawPacket> RTPRawPacketPool::Take(size_t length, const RTPIPv4Address &sender,
                                                     const RTPTime &receiveTime,
                                                     bool isRTP) noexcept {
  void *block = pool_ && length <= bufferSize_ ? pool_->Acquire() : nullptr;
  if (block == nullptr) {
    return nullptr;
  }
  const uint8_t *data = static_cast<uint8_t *>(block) + kBufferOffset;
  return std::unique_ptr<RTPRawPacket>(
      ::new (block) RTPRawPacket(data, length, sender, receiveTime, isRTP, pool_.get()));
}

} // namespace rtp
