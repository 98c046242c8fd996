#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace testsupport {

// An address of its own in 127/8 (host byte order) for a test process to bind fixed ports
// on, or to listen on with SO_REUSEPORT: a socket of another test process that happened to
// bind the same port, with port reuse or on the wildcard address, would otherwise share its
// datagrams or take its port. Each call gives a new one (four per process).
inline std::uint32_t OwnLoopback() {
  static std::atomic<std::uint32_t> calls{0};
  const auto pid = static_cast<std::uint32_t>(getpid());
  std::uint32_t host = ((pid << 2) | (calls++ & 3u)) & 0xffffffu;
  // Not 127.0.0.0, 127.255.255.255, nor the tests' shared 127.0.0.1 and 127.0.0.2.
  if (host < 3 || host == 0xffffffu) {
    host = 3;
  }
  return 0x7f000000u | host;
}

// An address in host order as dotted text.
inline std::string DottedText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xffu) + "." +
         std::to_string((address >> 8) & 0xffu) + "." + std::to_string(address & 0xffu);
}

} // namespace testsupport
