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
  // Real-time safe. The buffers the next Takes use, in that order: up to max of them (and
  // kMaxFreeBuffers at most) into buffers; returns how many (0 when every buffer is out).
  static constexpr size_t kMaxFreeBuffers = 16;
  size_t FreeBuffers(uint8_t **buffers, size_t max) const noexcept;
  // Real-time safe. Makes the datagram of `length` bytes that was read into FreeBuffer a
  // packet; null when no buffer is free or length exceeds GetBufferSize.
  std::unique_ptr<RTPRawPacket> Take(size_t length, const RTPIPv4Address &sender,
                                     const RTPTime &receiveTime, bool isRTP) noexcept;

private:
  impl::BlockPoolHandle pool_;
  size_t bufferSize_ = 0;
};

} // namespace rtp
