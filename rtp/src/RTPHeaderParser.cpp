/*
 * Parses one RTP datagram in place, without copying. It walks the fixed 12-byte header, then the
 * CSRC list, then an optional header extension, then trailing padding. Each step checks the
 * remaining length before reading, and the result is offsets into the caller's buffer. The output
 * may be partly filled when the parse returns false.
 */
#include "RTPHeaderParser.h"

namespace rtp::impl {

namespace {
constexpr size_t kFixedHeader = 12;
constexpr size_t kExtensionHeader = 4;
} // namespace

bool ParseRTPHeader(const uint8_t *data, size_t length, RTPHeaderView &out) noexcept {
  if (data == nullptr || length < kFixedHeader) {
    return false;
  }
  // The top two bits of the first byte carry the version, and only 2 is accepted.
  if ((data[0] >> 6) != 2) {
    return false;
  }
  const bool padding = (data[0] & 0x20) != 0;
  const bool extension = (data[0] & 0x10) != 0;
  const uint8_t csrcCount = data[0] & 0x0f;

  size_t offset = kFixedHeader;
  out.csrcOffset = offset;
  // The CSRC count has four bits, so this adds at most 15 × 4 = 60 bytes and cannot overflow.
  offset += size_t{csrcCount} * 4;
  if (offset > length) {
    return false;
  }
  out.hasExtension = extension;
  out.extensionId = 0;
  out.extensionOffset = 0;
  out.extensionLength = 0;
  if (extension) {
    if (length - offset < kExtensionHeader) {
      return false;
    }
    out.extensionId = Read16(data + offset);
    // The extension length counts 32-bit words, up to 65535 × 4 = 262140 bytes. It is compared
    // against length - offset rather than adding to offset, so a huge value cannot wrap around.
    const size_t words = Read16(data + offset + 2);
    offset += kExtensionHeader;
    if (words * 4 > length - offset) {
      return false;
    }
    out.extensionOffset = offset;
    out.extensionLength = words * 4;
    offset += words * 4;
  }
  size_t end = length;
  if (padding) {
    // The last byte counts the padding including itself; it must lie after the header.
    const size_t count = data[length - 1];
    // Example: length 20, header ending at offset 12, last byte 8 gives end 12 and a payload of 0
    // bytes. A last byte of 9 would reach back into the header and is rejected.
    if (count == 0 || offset == length || count > length - offset) {
      return false;
    }
    end = length - count;
  }
  out.marker = (data[1] & 0x80) != 0;
  out.payloadType = data[1] & 0x7f;
  out.sequenceNumber = Read16(data + 2);
  out.timestamp = Read32(data + 4);
  out.ssrc = Read32(data + 8);
  out.csrcCount = csrcCount;
  out.payloadOffset = offset;
  out.payloadLength = end - offset;
  return true;
}

} // namespace rtp::impl
