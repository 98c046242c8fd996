/*
 * Decodes base64 text into bytes. It skips newlines, carriage returns and spaces, and stops at the
 * first other character outside the alphabet, including '=' padding.
 */
#include "pwproc/DecodeBase64.h"

namespace pwproc {
namespace {

// Value of a base64 character, -1 outside the alphabet.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

} // namespace

std::vector<std::uint8_t> DecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t pending = 0; // the newest `bits` bits are not yet output
  int bits = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == ' ') {
      continue;
    }
    const int value = Sextet(c);
    if (value < 0) {
      break;
    }
    pending = (pending << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // Each character adds six bits, and a byte goes out once eight are held. For example, sextets
    // 19 then 22 give pending 1238 and 12 bits, which outputs 77 and keeps 6 in 4 bits. Trailing
    // bits short of a byte are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(pending >> bits));
      pending &= (1u << bits) - 1;
    }
  }
  return bytes;
}

} // namespace pwproc
