#pragma once

// Whether this system takes the multicast interface socket option at all. qemu's user-mode
// emulator, which runs the cross build's tests, does not pass it on (ENOPROTOOPT), so tests of
// what the engine does with it have nothing to show there (testsupport::EmulatorCannot).

#include <testsupport/MissingPeer.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtptest {

inline bool MulticastInterfaceOptionWorks() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  const bool works =
      fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return works;
}

} // namespace rtptest
