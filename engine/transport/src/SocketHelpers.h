#pragma once

#include <cstdint>
#include <utility>

namespace transport::impl {

// Owns a socket descriptor until it is released to the transmitter or goes out of scope.
class SocketFd {
public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd();
  SocketFd(SocketFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SocketFd &operator=(SocketFd &&other) noexcept;
  SocketFd(const SocketFd &) = delete;
  SocketFd &operator=(const SocketFd &) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
};

SocketFd NewUDPSocket();
// Binds to (ip, port), both in host order; false on failure.
bool BindIPv4(int fd, uint32_t ip, uint16_t port);
// The port a bound datagram socket has, or the transmitter's error code (-155 to -159).
int ReadBoundPort(int fd, uint16_t &port);
void SetReusePort(int fd);

} // namespace transport::impl
