#pragma once

#include "rtp/RTPAddress.h"
#include "rtp/RTPRawPacket.h"
#include "rtp/RTPTime.h"

#include <cstdint>
#include <memory>
#include <new>

namespace rtp {

namespace impl {
class BlockPool;
struct RTPHeaderView;
} // namespace impl
template <typename T> class PacketQueue;
class RTPSession;

// A received RTP packet: the validated header fields and views into the datagram it owns.
// Packets a session hands out come from its pool: deleting one (DeletePacket, or the
// unique_ptr going out of scope) gives its storage and its datagram's buffer back without
// freeing anything, on the thread that drives the session.
class RTPPacket {
public:
  // Parses the datagram; null when it is not a valid RTP packet (raw stays with the caller).
  // The packet is allocated on the heap.
  static std::unique_ptr<RTPPacket> Parse(std::unique_ptr<RTPRawPacket> &raw);
  // A packet stays where it was made: its storage may belong to a pool.
  RTPPacket(const RTPPacket &) = delete;
  RTPPacket &operator=(const RTPPacket &) = delete;

  uint8_t GetPayloadType() const { return payloadType_; }
  bool HasMarker() const { return marker_; }
  uint16_t GetSequenceNumber() const { return static_cast<uint16_t>(extendedSequence_); }
  // Sequence number with the count of wraps seen from this source in the upper 16 bits.
  uint32_t GetExtendedSequenceNumber() const { return extendedSequence_; }
  uint32_t GetTimestamp() const { return timestamp_; }
  uint32_t GetSSRC() const { return ssrc_; }
  int GetCSRCCount() const { return csrcCount_; }
  uint32_t GetCSRC(int index) const; // 0 when out of range
  bool HasExtension() const { return hasExtension_; }
  uint16_t GetExtensionID() const { return extensionId_; }
  const uint8_t *GetExtensionData() const;
  size_t GetExtensionLength() const { return extensionLength_; }
  const uint8_t *GetPayloadData() const { return raw_->GetData() + payloadOffset_; }
  size_t GetPayloadLength() const { return payloadLength_; }
  const uint8_t *GetPacketData() const { return raw_->GetData(); }
  size_t GetPacketLength() const { return raw_->GetDataLength(); }
  const RTPTime &GetReceiveTime() const { return raw_->GetReceiveTime(); }
  const RTPAddress *GetSenderAddress() const { return raw_->GetSenderAddress(); }

  // The session fills in the wrap count once it knows the source.
  void SetExtendedSequenceNumber(uint32_t extended) { extendedSequence_ = extended; }

  // Real-time safe for pooled packets: their storage goes back to the pool.
  static void operator delete(RTPPacket *packet, std::destroying_delete_t) noexcept;

private:
  struct Key {};
  friend class RTPSession;
  template <typename> friend class PacketQueue;

  // Real-time safe. Builds the packet of a valid header in a block of the pool; null when
  // every block is out (raw then stays with the caller).
  static std::unique_ptr<RTPPacket> FromPool(impl::BlockPool &pool,
                                             std::unique_ptr<RTPRawPacket> &raw,
                                             const impl::RTPHeaderView &view) noexcept;

public:
  RTPPacket(Key, std::unique_ptr<RTPRawPacket> raw, const impl::RTPHeaderView &view,
            impl::BlockPool *pool) noexcept;

private:
  std::unique_ptr<RTPRawPacket> raw_;
  bool marker_ = false;
  bool hasExtension_ = false;
  uint8_t payloadType_ = 0;
  int csrcCount_ = 0;
  uint32_t extendedSequence_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  uint16_t extensionId_ = 0;
  size_t csrcOffset_ = 0;
  size_t extensionOffset_ = 0;
  size_t extensionLength_ = 0;
  size_t payloadOffset_ = 0;
  size_t payloadLength_ = 0;
  impl::BlockPool *pool_ = nullptr; // null: heap
  RTPPacket *next_ = nullptr;
  uint64_t arrival_ = 0; // order of arrival among the session's queued packets
};

} // namespace rtp
