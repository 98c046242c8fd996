#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace testsupport {

// A TCP port that nothing listens on now, from the kernel's ephemeral range. Probed on every
// address: the library's listeners take a port number, not a socket, and bind them all.
inline std::uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 &&
                     bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
  if (fd >= 0) {
    close(fd);
  }
  if (!bound) {
    throw std::runtime_error("no free TCP port");
  }
  return ntohs(address.sin_port);
}

// An even UDP port on ip (host order) whose successor is free too: RTP on it, RTCP on the
// next. The probe sockets are closed again; the kernel does not hand an ephemeral port out
// again at once.
inline std::uint16_t FreeUdpPortPair(std::uint32_t ip = INADDR_ANY) {
  // Binds fd to ip:port (0: a port the kernel picks); the port bound, or 0.
  const auto bindUdp = [ip](int &fd, std::uint16_t port) -> std::uint16_t {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 &&
                       bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    return bound ? ntohs(address.sin_port) : 0;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    int first = -1;
    int second = -1;
    const std::uint16_t port = bindUdp(first, 0);
    const bool found = port != 0 && port % 2 == 0 && port != 65534 &&
                       bindUdp(second, static_cast<std::uint16_t>(port + 1)) != 0;
    for (const int fd : {first, second}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (found) {
      return port;
    }
  }
  throw std::runtime_error("no free UDP port pair");
}

} // namespace testsupport
