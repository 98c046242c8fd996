#pragma once

// Strict parsing of one RTP datagram. Every length is checked against the datagram before it
// is read; nothing is allocated. Not part of the public interface: the session and the fuzz
// targets use it.

#include <cstddef>
#include <cstdint>

namespace rtp::impl {

struct RTPHeaderView {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrcCount = 0;
  size_t csrcOffset = 0;
  bool hasExtension = false;
  uint16_t extensionId = 0;
  size_t extensionOffset = 0;
  size_t extensionLength = 0; // bytes
  size_t payloadOffset = 0;
  size_t payloadLength = 0; // without padding
};

// Real-time safe. False for anything that is not a well-formed RTP packet: shorter than the
// fixed header, a version other than 2, CSRCs or a header extension running past the end, a
// padding count of 0 or larger than what follows the header.
[[nodiscard]] bool ParseRTPHeader(const uint8_t *data, size_t length, RTPHeaderView &out) noexcept;

inline uint16_t Read16(const uint8_t *p) {
  return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline uint32_t Read32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void Write16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Write32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

} // namespace rtp::impl
