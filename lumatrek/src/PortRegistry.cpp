#include "PortRegistry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumatrek::detail {
namespace {

// Per direction; the kernel books twice this for its own overhead.
constexpr int kSocketBuffer = 32 * 1024;

// All addresses: remote web consoles reach the port over the network.
UniqueFd Listen(uint16_t port, std::string *error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = std::strerror(errno);
    return fd;
  }
  // Lets a restarted program bind again while old connections linger in TIME_WAIT; on Linux
  // it never allows two listeners on one port.
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Fixed kernel buffers, which every connection accepted here inherits. Sized by the kernel
  // itself, a client that asks and never reads would park megabytes of answers (and of
  // requests not yet taken) in kernel memory for each connection; requests and answers are
  // short lines and need no more than this.
  const int buffer = kSocketBuffer;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    *error = std::strerror(errno);
    fd.Reset();
  }
  return fd;
}

} // namespace

PortRegistry &PortRegistry::Instance() {
  static PortRegistry registry;
  return registry;
}

int PortRegistry::Join(uint16_t port, PortUser *user, std::string *error) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(port);
  if (it == listeners_.end()) {
    UniqueFd fd = Listen(port, error);
    if (!fd) {
      return -1;
    }
    it = listeners_.emplace(port, Listener{std::move(fd), {}}).first;
  } else if (!it->second.users.empty()) {
    it->second.users.back()->Wake();
  }
  it->second.users.push_back(user);
  return it->second.fd.Get();
}

void PortRegistry::Leave(uint16_t port, PortUser *user) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(port);
  if (it == listeners_.end()) {
    return;
  }
  auto &users = it->second.users;
  const bool wasOwner = !users.empty() && users.back() == user;
  std::erase(users, user);
  if (users.empty()) {
    listeners_.erase(it);
  } else if (wasOwner) {
    users.back()->Wake();
  }
}

bool PortRegistry::Owns(uint16_t port, const PortUser *user) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(port);
  return it != listeners_.end() && !it->second.users.empty() && it->second.users.back() == user;
}

void PortRegistry::Deliver(uint16_t port, UniqueFd connection) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(port);
  if (it != listeners_.end() && !it->second.users.empty()) {
    it->second.users.back()->Adopt(std::move(connection));
  }
}

} // namespace lumatrek::detail
