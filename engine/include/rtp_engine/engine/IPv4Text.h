#pragma once

#include <cstdint>
#include <ostream>

namespace engine {

// Dotted-decimal text of an IPv4 address held in a fixed buffer, so that the packet path can
// log an address without touching the heap.
struct IPv4Text {
  char text[32];

  const char *c_str() const noexcept { return text; }
};

// "%u.%u.%u.%u" of the address in host byte order, most significant byte first.
IPv4Text FormatIPv4(std::uint32_t address) noexcept;

inline std::ostream &operator<<(std::ostream &stream, const IPv4Text &address) {
  return stream << address.text;
}

} // namespace engine
