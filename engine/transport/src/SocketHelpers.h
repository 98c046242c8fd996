#pragma once

#include <common/UniqueFd.h>

#include <cstdint>

namespace transport::impl {

// Owned until it is released to the transmitter or goes out of scope.
common::UniqueFd NewUDPSocket();
// Binds to (ip, port), both in host order; false on failure.
[[nodiscard]] bool BindIPv4(int fd, uint32_t ip, uint16_t port);
// The port a bound datagram socket has, or the transmitter's error code (-155 to -159).
[[nodiscard]] int ReadBoundPort(int fd, uint16_t &port);
void SetReusePort(int fd);

} // namespace transport::impl
