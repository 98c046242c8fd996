/*
 * Helpers append big-endian fields to a byte vector to build RTP packets and RTCP sender reports,
 * receiver reports, SDES and BYE packets. Each Append function notes where its packet starts and
 * calls CloseRTCP last, so the length word matches the padded size. Several calls on one vector
 * therefore build a compound.
 */
#pragma once

// Builds RTP and RTCP datagrams byte by byte for tests.

#include <cstdint>
#include <string>
#include <vector>

namespace rtp::test {

inline void Put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void Put32(std::vector<uint8_t> &v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}

inline std::vector<uint8_t> RTP(uint32_t ssrc, uint16_t seq, uint32_t ts, uint8_t pt,
                                std::vector<uint8_t> payload = {}) {
  // 0x80 is version 2 with no padding, no extension and no CSRCs; the marker bit is set only when
  // pt has its top bit set.
  std::vector<uint8_t> v{0x80, pt};
  Put16(v, seq);
  Put32(v, ts);
  Put32(v, ssrc);
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

// Fills in the length word of an RTCP packet that starts at `start`.
inline void CloseRTCP(std::vector<uint8_t> &v, size_t start) {
  // The packet is padded with zero bytes to a 32-bit boundary, and the length word counts words
  // minus one: 14 bytes pad to 16 and store 3.
  while ((v.size() - start) % 4 != 0) {
    v.push_back(0);
  }
  const auto words = static_cast<uint16_t>((v.size() - start) / 4 - 1);
  v[start + 2] = static_cast<uint8_t>(words >> 8);
  v[start + 3] = static_cast<uint8_t>(words);
}

inline void AppendSR(std::vector<uint8_t> &v, uint32_t ssrc, uint64_t ntp = 0x1122334455667788) {
  const size_t start = v.size();
  // Report count 0 means no report blocks, and 200 is the type; the length bytes stay 0 until
  // CloseRTCP fills them.
  v.insert(v.end(), {0x80, 200, 0, 0});
  Put32(v, ssrc);
  Put32(v, static_cast<uint32_t>(ntp >> 32));
  Put32(v, static_cast<uint32_t>(ntp));
  Put32(v, 1000); // RTP timestamp
  Put32(v, 10);   // packets
  Put32(v, 2000); // octets
  CloseRTCP(v, start);
}

inline void AppendRR(std::vector<uint8_t> &v, uint32_t ssrc) {
  const size_t start = v.size();
  v.insert(v.end(), {0x80, 201, 0, 0});
  Put32(v, ssrc);
  CloseRTCP(v, start);
}

inline void AppendSDES(std::vector<uint8_t> &v, uint32_t ssrc, const std::string &cname) {
  const size_t start = v.size();
  // Source count 1: one chunk holding the SSRC, an item of type 1 with its length byte, then the
  // zero end item.
  v.insert(v.end(), {0x81, 202, 0, 0});
  Put32(v, ssrc);
  v.push_back(1);
  v.push_back(static_cast<uint8_t>(cname.size()));
  v.insert(v.end(), cname.begin(), cname.end());
  v.push_back(0);
  CloseRTCP(v, start);
}

inline void AppendBYE(std::vector<uint8_t> &v, uint32_t ssrc, const std::string &reason = {}) {
  const size_t start = v.size();
  v.insert(v.end(), {0x81, 203, 0, 0});
  Put32(v, ssrc);
  if (!reason.empty()) {
    v.push_back(static_cast<uint8_t>(reason.size()));
    v.insert(v.end(), reason.begin(), reason.end());
  }
  CloseRTCP(v, start);
}

} // namespace rtp::test
