#pragma once

// RTCP compound packets: strict validation of a whole datagram before any of it is used, a
// dispatcher that hands the parts of a valid one to a handler, and a writer for the packets the
// session sends. Nothing here allocates. Not part of the public interface: the session and the
// fuzz targets use it.

#include <cstddef>
#include <cstdint>

namespace rtp::impl {

enum RTCPType : uint8_t { kSR = 200, kRR = 201, kSDES = 202, kBYE = 203, kAPP = 204 };
enum SDESType : uint8_t { kSDESEnd = 0, kSDESCNAME = 1 };

struct RTCPSenderInfo {
  uint64_t ntpTime = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
};

struct RTCPReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t packetsLost = 0; // 24-bit signed on the wire
  uint32_t extendedHighestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lastSR = 0;
  uint32_t delaySinceLastSR = 0;
};

class RTCPCompoundHandler {
public:
  virtual ~RTCPCompoundHandler() = default;
  virtual void OnSenderReport(uint32_t /*ssrc*/, const RTCPSenderInfo & /*info*/) {}
  virtual void OnReceiverReport(uint32_t /*ssrc*/) {}
  virtual void OnReportBlock(uint32_t /*reporter*/, const RTCPReportBlock & /*block*/) {}
  virtual void OnSDESItem(uint32_t /*ssrc*/, uint8_t /*type*/, const uint8_t * /*data*/,
                          size_t /*length*/) {}
  virtual void OnBYE(uint32_t /*ssrc*/, const uint8_t * /*reason*/, size_t /*length*/) {}
};

// True when every packet of the compound is well formed: version 2, lengths that add up to
// the datagram exactly, padding only on the last packet, report and source counts, SDES items
// and BYE reasons inside their packet, every SDES chunk ended by a zero item. APP packets and
// unknown types are checked only for their length.
[[nodiscard]] bool ValidateRTCPCompound(const uint8_t *data, size_t length) noexcept;

// Validates, then dispatches the parts in order; false (and nothing dispatched) when invalid.
[[nodiscard]] bool ParseRTCPCompound(const uint8_t *data, size_t length,
                                     RTCPCompoundHandler &handler);

// Writes RTCP packets into a caller's buffer. Once something does not fit, every later call
// does nothing and Ok() is false.
class RTCPWriter {
public:
  RTCPWriter(uint8_t *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void BeginPacket(uint8_t type, uint8_t count);
  // Pads the packet to a multiple of four bytes with zeros and fills in its length.
  void EndPacket();
  void SetCount(uint8_t count); // of the open packet
  void Put8(uint8_t v);
  void Put16(uint16_t v);
  void Put32(uint32_t v);
  void PutBytes(const uint8_t *data, size_t length);
  void PutReportBlock(const RTCPReportBlock &block);

  bool Ok() const { return ok_; }
  size_t Size() const { return size_; }
  size_t Room() const { return ok_ ? capacity_ - size_ : 0; }

private:
  [[nodiscard]] bool Reserve(size_t bytes);

  uint8_t *buffer_;
  size_t capacity_;
  size_t size_ = 0;
  size_t packetStart_ = 0;
  bool ok_ = true;
};

} // namespace rtp::impl
