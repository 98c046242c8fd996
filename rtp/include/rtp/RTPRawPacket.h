#pragma once

#include "rtp/RTPAddress.h"
#include "rtp/RTPIPv4Address.h"
#include "rtp/RTPTime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace rtp {

namespace impl {
class BlockPool;
}
template <typename T> class PacketQueue;
class RTPRawPacketPool;

// One received datagram as a transmitter queued it: its bytes, the sender, the time it was
// read and whether it arrived as RTP or as RTCP. Packets made by an RTPRawPacketPool live in
// its buffers and give them back when deleted; packets made with the constructor own their
// bytes on the heap.
class RTPRawPacket {
public:
  RTPRawPacket(std::vector<uint8_t> data, std::unique_ptr<RTPAddress> sender,
               const RTPTime &receiveTime, bool isRTP);
  // A packet stays where it was made: its storage may belong to a pool.
  RTPRawPacket(const RTPRawPacket &) = delete;
  RTPRawPacket &operator=(const RTPRawPacket &) = delete;

  const uint8_t *GetData() const { return data_; }
  size_t GetDataLength() const { return length_; }
  const RTPAddress *GetSenderAddress() const { return sender_; }
  const RTPTime &GetReceiveTime() const { return receiveTime_; }
  bool IsRTP() const { return isRTP_; }

  // Real-time safe for pooled packets: their storage goes back to the pool.
  static void operator delete(RTPRawPacket *packet, std::destroying_delete_t) noexcept;

private:
  friend class RTPRawPacketPool;
  template <typename> friend class PacketQueue;

  RTPRawPacket(const uint8_t *data, size_t length, const RTPIPv4Address &sender,
               const RTPTime &receiveTime, bool isRTP, impl::BlockPool *pool) noexcept;

  std::vector<uint8_t> ownedData_;
  std::unique_ptr<RTPAddress> ownedSender_;
  RTPIPv4Address pooledSender_;
  const uint8_t *data_;
  size_t length_;
  const RTPAddress *sender_;
  RTPTime receiveTime_;
  bool isRTP_;
  impl::BlockPool *pool_ = nullptr; // null: heap
  RTPRawPacket *next_ = nullptr;
};

} // namespace rtp
