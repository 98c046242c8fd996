/*
 * Wraps the POSIX calls the UDP transmitter needs: making an IPv4 datagram socket owned by a
 * UniqueFd, binding it to a host-order address, reading back its port, and asking for SO_REUSEPORT
 * before a bind; results come back as bool or rtp error codes, not errno.
 */
#include "SocketHelpers.h"

#include <rtp/RTPErrors.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace transport::impl {

common::UniqueFd NewUDPSocket() {
  // SOCK_CLOEXEC keeps the socket out of programs the process later runs.
  return common::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

bool BindIPv4(int fd, uint32_t ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ip);
  return bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

// port is written only after every check passes, so on any error the caller's value stays as it
// was.
int ReadBoundPort(int fd, uint16_t &port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
    return rtp::ERR_RTP_SOCKET_CANTGETNAME;
  }
  if (storage.ss_family != AF_INET) {
    return rtp::ERR_RTP_SOCKET_NOTIPV4;
  }
  const auto &address = reinterpret_cast<const sockaddr_in &>(storage);
  if (address.sin_port == 0) {
    return rtp::ERR_RTP_SOCKET_PORTNOTSET;
  }
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0) {
    return rtp::ERR_RTP_SOCKET_CANTGETTYPE;
  }
  if (type != SOCK_DGRAM) {
    return rtp::ERR_RTP_SOCKET_NOTDATAGRAM;
  }
  port = ntohs(address.sin_port);
  return 0;
}

void SetReusePort(int fd) {
  const int on = 1;
  // Not reported: without it the bind that follows fails and says so.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

} // namespace transport::impl
