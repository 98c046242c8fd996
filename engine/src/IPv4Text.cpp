/*
 * Turns a 32-bit IPv4 address into dotted decimal text, top byte first: 0xC0A80001 gives
 * 192.168.0.1.
 */
#include "engine/IPv4Text.h"

#include <cstdio>

namespace engine {

IPv4Text FormatIPv4(std::uint32_t address) noexcept {
  IPv4Text result{};
  std::snprintf(result.text, sizeof result.text, "%u.%u.%u.%u", (address >> 24) & 0xffu,
                (address >> 16) & 0xffu, (address >> 8) & 0xffu, address & 0xffu);
  return result;
}

} // namespace engine
