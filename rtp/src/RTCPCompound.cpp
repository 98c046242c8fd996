/*
 * Checks and parses RTCP compound packets, and writes them. Walk steps packet by packet, checking
 * version, length and padding, and hands each body to CheckOrDispatch. CheckOrDispatch checks the
 * layout of each type and, given a handler, reports sender info, report blocks, SDES items and
 * BYEs. ParseRTCPCompound runs a handler-free pass over the whole compound before dispatching.
 * RTCPWriter appends into a fixed buffer; a write that does not fit clears ok_.
 */
#include "RTCPCompound.h"

#include "RTPHeaderParser.h"

#include <cstring>

namespace rtp::impl {

namespace {

constexpr size_t kHeader = 4;
constexpr size_t kSenderInfo = 20;
constexpr size_t kReportBlock = 24;

// Checks the SDES chunks in data[4, end) and, with a handler, dispatches their items.
bool WalkSDES(const uint8_t *data, size_t end, unsigned chunks, RTCPCompoundHandler *handler) {
  size_t pos = kHeader;
  for (unsigned c = 0; c < chunks; ++c) {
    // pos never passes end here, so end - pos cannot wrap; a chunk needs at least its 4-byte SSRC.
    if (end - pos < 4) {
      return false;
    }
    const uint32_t ssrc = Read32(data + pos);
    pos += 4;
    for (;;) {
      if (pos >= end) {
        return false; // no terminating zero item
      }
      const uint8_t type = data[pos];
      if (type == kSDESEnd) {
        // The zero item and the zeros after it reach the next 32-bit boundary.
        pos = (pos + 4) & ~size_t{3};
        if (pos > end) {
          return false;
        }
        break;
      }
      if (end - pos < 2) {
        return false;
      }
      const size_t itemLength = data[pos + 1];
      // Written as a subtraction from the remaining bytes so the check cannot overflow; the 2 is
      // the type and length bytes.
      if (end - pos - 2 < itemLength) {
        return false;
      }
      if (handler != nullptr) {
        handler->OnSDESItem(ssrc, type, data + pos + 2, itemLength);
      }
      pos += 2 + itemLength;
    }
  }
  return true;
}

// One packet data[0, length) whose padding is already removed from length.
bool CheckOrDispatch(const uint8_t *data, size_t length, RTCPCompoundHandler *handler) {
  const uint8_t count = data[0] & 0x1f;
  const uint8_t type = data[1];
  switch (type) {
  case kSR:
  case kRR: {
    // Header and sender SSRC take 8 bytes, plus 20 of sender info for an SR: an SR with two report
    // blocks needs 28 + 48 = 76 bytes. Bytes after the blocks are accepted and ignored.
    const size_t fixed = kHeader + 4 + (type == kSR ? kSenderInfo : 0);
    if (length < fixed || (length - fixed) / kReportBlock < count) {
      return false;
    }
    if (handler == nullptr) {
      return true;
    }
    const uint32_t ssrc = Read32(data + 4);
    if (type == kSR) {
      RTCPSenderInfo info;
      info.ntpTime = (uint64_t{Read32(data + 8)} << 32) | Read32(data + 12);
      info.rtpTimestamp = Read32(data + 16);
      info.packetCount = Read32(data + 20);
      info.octetCount = Read32(data + 24);
      handler->OnSenderReport(ssrc, info);
    } else {
      handler->OnReceiverReport(ssrc);
    }
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t *b = data + fixed + i * kReportBlock;
      RTCPReportBlock block;
      block.ssrc = Read32(b);
      block.fractionLost = b[4];
      uint32_t lost = (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
      // Example: the bytes FF FF FE read as 0xFFFFFE and become -2.
      if ((lost & 0x800000u) != 0) {
        lost |= 0xff000000u; // sign-extend the 24-bit count
      }
      block.packetsLost = static_cast<int32_t>(lost);
      block.extendedHighestSequence = Read32(b + 8);
      block.jitter = Read32(b + 12);
      block.lastSR = Read32(b + 16);
      block.delaySinceLastSR = Read32(b + 20);
      handler->OnReportBlock(ssrc, block);
    }
    return true;
  }
  case kSDES:
    return WalkSDES(data, length, count, handler);
  case kBYE: {
    // Each listed SSRC takes 4 bytes; whatever follows them is the optional reason, one length
    // byte and that many bytes of text, which must fit in the body.
    if ((length - kHeader) / 4 < count) {
      return false;
    }
    size_t pos = kHeader + size_t{count} * 4;
    const uint8_t *reason = nullptr;
    size_t reasonLength = 0;
    if (pos < length) {
      reasonLength = data[pos];
      if (length - pos - 1 < reasonLength) {
        return false;
      }
      reason = data + pos + 1;
    }
    if (handler != nullptr) {
      for (unsigned i = 0; i < count; ++i) {
        handler->OnBYE(Read32(data + kHeader + i * 4), reason, reasonLength);
      }
    }
    return true;
  }
  case kAPP:
    // Header, SSRC and the 4-byte name; the contents of an APP packet are not dispatched.
    return length >= 12;
  default:
    return true; // unknown types are skipped whole
  }
}

bool Walk(const uint8_t *data, size_t length, RTCPCompoundHandler *handler) {
  if (data == nullptr || length == 0) {
    return false;
  }
  size_t pos = 0;
  while (pos < length) {
    const size_t remaining = length - pos;
    if (remaining < kHeader) {
      return false;
    }
    const uint8_t *p = data + pos;
    if ((p[0] >> 6) != 2) {
      return false;
    }
    // The length field counts 32-bit words minus one: a value of 6 means a 28-byte packet.
    const size_t packetLength = (size_t{Read16(p + 2)} + 1) * 4;
    if (packetLength > remaining) {
      return false;
    }
    size_t body = packetLength;
    if ((p[0] & 0x20) != 0) {
      if (packetLength != remaining) {
        return false; // padding is allowed on the last packet only
      }
      const size_t padding = p[packetLength - 1];
      // The last byte counts the padding including itself; it may be neither zero nor so large
      // that it reaches into the 4-byte header.
      if (padding == 0 || padding > packetLength - kHeader) {
        return false;
      }
      body -= padding;
    }
    if (!CheckOrDispatch(p, body, handler)) {
      return false;
    }
    pos += packetLength;
  }
  return true;
}

} // namespace

bool ValidateRTCPCompound(const uint8_t *data, size_t length) noexcept {
  return Walk(data, length, nullptr);
}

bool ParseRTCPCompound(const uint8_t *data, size_t length, RTCPCompoundHandler &handler) {
  // The handler-free pass runs first, so a compound that is malformed anywhere fires no callback,
  // not even for its well-formed leading packets.
  return ValidateRTCPCompound(data, length) && Walk(data, length, &handler);
}

bool RTCPWriter::Reserve(size_t bytes) {
  // Once a write has not fit, ok_ stays false and every later write does nothing, so the caller
  // can check once at the end.
  if (!ok_ || capacity_ - size_ < bytes) {
    ok_ = false;
    return false;
  }
  return true;
}

void RTCPWriter::BeginPacket(uint8_t type, uint8_t count) {
  if (!Reserve(kHeader)) {
    return;
  }
  packetStart_ = size_;
  // 0x80 is version 2 with the padding bit clear; the zero length is filled in by EndPacket.
  buffer_[size_++] = static_cast<uint8_t>(0x80 | (count & 0x1f));
  buffer_[size_++] = type;
  buffer_[size_++] = 0;
  buffer_[size_++] = 0;
}

void RTCPWriter::EndPacket() {
  // Pads with zeros to a 32-bit boundary, then stores the length in words minus one: a 30-byte
  // packet gets two zeros and a length field of 7.
  while (ok_ && (size_ - packetStart_) % 4 != 0) {
    Put8(0);
  }
  if (ok_) {
    Write16(buffer_ + packetStart_ + 2, static_cast<uint16_t>((size_ - packetStart_) / 4 - 1));
  }
}

void RTCPWriter::SetCount(uint8_t count) {
  if (ok_) {
    // Keeps the version and padding bits and replaces the 5-bit count, for a packet whose count is
    // known only after its items are written.
    buffer_[packetStart_] = static_cast<uint8_t>((buffer_[packetStart_] & 0xe0) | (count & 0x1f));
  }
}

void RTCPWriter::Put8(uint8_t v) {
  if (Reserve(1)) {
    buffer_[size_++] = v;
  }
}

void RTCPWriter::Put16(uint16_t v) {
  if (Reserve(2)) {
    Write16(buffer_ + size_, v);
    size_ += 2;
  }
}

void RTCPWriter::Put32(uint32_t v) {
  if (Reserve(4)) {
    Write32(buffer_ + size_, v);
    size_ += 4;
  }
}

void RTCPWriter::PutBytes(const uint8_t *data, size_t length) {
  if (length > 0 && Reserve(length)) {
    std::memcpy(buffer_ + size_, data, length);
    size_ += length;
  }
}

void RTCPWriter::PutReportBlock(const RTCPReportBlock &block) {
  Put32(block.ssrc);
  Put8(block.fractionLost);
  // The two's complement value is kept to its low 24 bits, the inverse of the parse: -2 becomes
  // 0xFFFFFE.
  const auto lost = static_cast<uint32_t>(block.packetsLost) & 0xffffffu;
  Put8(static_cast<uint8_t>(lost >> 16));
  Put16(static_cast<uint16_t>(lost));
  Put32(block.extendedHighestSequence);
  Put32(block.jitter);
  Put32(block.lastSR);
  Put32(block.delaySinceLastSR);
}

} // namespace rtp::impl
