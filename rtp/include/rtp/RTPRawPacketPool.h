#pragma once

#include "rtp/RTPIPv4Address.h"
#include "rtp/RTPRawPacket.h"
#include "rtp/RTPTime.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtp {

namespace impl {
class BlockPool;
// Letting go of the handle abandons the pool: it lives on until its last block comes back.
struct BlockPoolRelease {
  void operator()(BlockPool *pool) const noexcept;
};
using BlockPoolHandle = std::unique_ptr<BlockPool, BlockPoolRelease>;
} // namespace impl

// The receive buffers of a transmitter: a fixed number of RTPRawPacket objects, each with a
// buffer of a fixed size, all reserved at Create. A transmitter reads a datagram straight
// into FreeBuffer and turns it into a packet with Take; deleting the packet (wherever it ends
// up, usually inside an RTPPacket in a source queue) gives the buffer back. When every buffer
// is out, FreeBuffer is null and the transmitter drops the datagram.
//
// Packets may outlive the pool; its memory goes with the last of them. Packets are made and
// deleted on the thread that drives the transmitter's session: the pool takes no lock.
class RTPRawPacketPool {
public:
  RTPRawPacketPool() = default;
  RTPRawPacketPool(const RTPRawPacketPool &) = delete;
  RTPRawPacketPool &operator=(const RTPRawPacketPool &) = delete;

  // Reserves count buffers of bufferSize bytes, letting go of any earlier ones (their packets
  // stay valid). Start-up only: allocates. ERR_RTP_OUTOFMEM when the memory is not there.
  [[nodiscard]] int Create(size_t count, size_t bufferSize);
  void Destroy() noexcept;

  size_t GetBufferSize() const { return bufferSize_; }
  size_t GetCount() const;
  size_t GetAvailableCount() const;

  // Real-time safe. The buffer the next Take uses, null when every buffer is out (or the
  // pool is not created). It stays the next one until Take.
  uint8_t *FreeBuffer() const noexcept;
  static constexpr size_t kMaxFreeBuffers = 16;

  // The free buffers of one read of several datagrams, in slots: the read puts the k-th
  // datagram into the k-th slot's buffer, and Keep makes a slot's datagram a packet. The pool
  // hands its buffers out in a fixed order, and a datagram not kept leaves its buffer free for
  // the next one kept: Keep moves that one's bytes into it first. Valid until the pool is
  // used otherwise than through it.
  class Reservation {
  public:
    Reservation() = default;
    size_t Count() const noexcept { return count_; }
    uint8_t *Buffer(size_t slot) const noexcept { return buffers_[slot]; }
    // Real-time safe. The datagram of `length` bytes in that slot as a packet. Slots are
    // kept in increasing order, each once; null when length exceeds GetBufferSize.
    std::unique_ptr<RTPRawPacket> Keep(size_t slot, size_t length, const RTPIPv4Address &sender,
                                       const RTPTime &receiveTime, bool isRTP) noexcept;

  private:
    friend class RTPRawPacketPool;
    RTPRawPacketPool *pool_ = nullptr;
    uint8_t *buffers_[kMaxFreeBuffers] = {};
    size_t count_ = 0;
    size_t kept_ = 0;
  };
  // Real-time safe. Up to max free buffers (kMaxFreeBuffers at most); none when every buffer
  // is out.
  Reservation Reserve(size_t max) noexcept;
  // Real-time safe. Makes the datagram of `length` bytes that was read into FreeBuffer a
  // packet; null when no buffer is free or length exceeds GetBufferSize.
  std::unique_ptr<RTPRawPacket> Take(size_t length, const RTPIPv4Address &sender,
                                     const RTPTime &receiveTime, bool isRTP) noexcept;

private:
  impl::BlockPoolHandle pool_;
  size_t bufferSize_ = 0;
};

} // namespace rtp
