#include "redirect.h"

#include <common/UniqueFd.h>
#include <kplog/plog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>

namespace kubeleader {
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

using Fd = common::UniqueFd;

std::string SystemText(int error) { return std::strerror(error); }

void KeepAlive(int fd) {
  const int on = 1, seconds = 15;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// A listener on all IPv6 and IPv4 addresses (one dual-stack socket), IPv4 alone where the
// host has no IPv6.
Fd Listen(int port, std::string &why) {
  const std::string address = "listen tcp :" + std::to_string(port);
  if (port < 1 || port > 65535) {
    why = "listen tcp: address " + std::to_string(port) + ": invalid port";
    return Fd();
  }
  const int on = 1, off = 0;
  Fd socket6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket6) {
    setsockopt(socket6.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(socket6.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (bind(socket6.Get(), reinterpret_cast<sockaddr *>(&any), sizeof any) == 0) {
      if (listen(socket6.Get(), SOMAXCONN) == 0) {
        return socket6;
      }
      why = address + ": listen: " + SystemText(errno);
      return Fd();
    }
    if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
      why = address + ": bind: " + SystemText(errno);
      return Fd();
    }
  } else if (errno != EAFNOSUPPORT) {
    why = address + ": socket: " + SystemText(errno);
    return Fd();
  }
  Fd socket4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket4) {
    why = address + ": socket: " + SystemText(errno);
    return Fd();
  }
  setsockopt(socket4.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(socket4.Get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
    why = address + ": bind: " + SystemText(errno);
    return Fd();
  }
  if (listen(socket4.Get(), SOMAXCONN) != 0) {
    why = address + ": listen: " + SystemText(errno);
    return Fd();
  }
  return socket4;
}

// Connects to the leader (an address or a host name, resolved here) unless stop is
// signalled first. Addresses are tried in the resolver's order.
Fd Connect(const std::string &leader, int port, int stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(leader.c_str(), service.c_str(), &hints, &found) != 0) {
    hints.ai_flags = AI_NUMERICSERV;
    found = nullptr;
    if (getaddrinfo(leader.c_str(), service.c_str(), &hints, &found) != 0) {
      return Fd();
    }
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    Fd server(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!server) {
      continue;
    }
    if (connect(server.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        continue;
      }
      pollfd fds[2] = {{server.Get(), POLLOUT, 0}, {stop, POLLIN, 0}};
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents != 0) {
        return Fd();
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(server.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        continue;
      }
    }
    KeepAlive(server.Get());
    return server;
  }
  return Fd();
}

// One direction of a connection: bytes read from `from` wait in the buffer for `to`.
struct Direction {
  int from;
  int to;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kCopyBuffer);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool Empty() const { return begin == end; }
};

// Copies both ways until one direction ends (end of stream or an error on either side) or
// stop is signalled. A half-closed stream is not passed on: the first direction that ends
// ends both.
void Copy(int client, int server, int stop) {
  Direction up{client, server};
  Direction down{server, client};
  while (true) {
    const short clientEvents =
        static_cast<short>((up.Empty() ? POLLIN : 0) | (down.Empty() ? 0 : POLLOUT));
    const short serverEvents =
        static_cast<short>((down.Empty() ? POLLIN : 0) | (up.Empty() ? 0 : POLLOUT));
    pollfd fds[3] = {{client, clientEvents, 0}, {server, serverEvents, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[2].revents != 0) {
      return;
    }
    bool progress = false;
    for (Direction *d : {&up, &down}) {
      const pollfd &source = d->from == client ? fds[0] : fds[1];
      const pollfd &sink = d->to == client ? fds[0] : fds[1];
      if (d->Empty() && (source.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(d->from, d->buffer.get(), kCopyBuffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          return;
        }
        if (n > 0) {
          d->begin = 0;
          d->end = static_cast<std::size_t>(n);
          progress = true;
        }
      }
      if (!d->Empty() && (sink.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
        const ssize_t n =
            ::send(d->to, d->buffer.get() + d->begin, d->end - d->begin, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
        if (n > 0) {
          d->begin += static_cast<std::size_t>(n);
          progress = true;
        }
      }
    }
    // A socket that reports an error or a hang-up while its data cannot move yet would wake
    // this loop again at once: it counts as ended.
    if (!progress && ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP)) != 0) {
      return;
    }
  }
}

// The connection threads of one port, with the count that bounds them.
class Connections {
public:
  // Blocks while the port forwards its most connections; false once stop is signalled.
  bool WaitForSlot() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return active_ < kMaxConnectionsPerPort || stopping_; });
    return !stopping_;
  }
  void Stopping() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    freed_.notify_all();
  }
  void Start(Fd client, const std::string &leader, int port, int stop) {
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      const std::lock_guard lock(mutex_);
      ++active_;
    }
    try {
      auto connection = std::make_shared<Fd>(std::move(client));
      threads_.push_back({std::thread([this, connection, leader, port, stop, done] {
                            Fd server = Connect(leader, port, stop);
                            if (!server) {
                              kplog::Level(kplog::Error, "Redirect: connect to server failed");
                            } else {
                              Copy(connection->Get(), server.Get(), stop);
                            }
                            server.Reset();
                            connection->Reset();
                            Finished(done);
                          }),
                          done});
    } catch (const std::system_error &e) {
      kplog::Level(kplog::Error, "Redirect: connection handler failed: %v", e.what());
      Finished(done);
    }
  }
  void JoinAll() {
    for (Entry &entry : threads_) {
      entry.thread.join();
    }
    threads_.clear();
  }

private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Finished(const std::shared_ptr<std::atomic<bool>> &done) {
    {
      const std::lock_guard lock(mutex_);
      --active_;
      done->store(true);
    }
    freed_.notify_all();
  }
  void Reap() {
    std::erase_if(threads_, [](Entry &entry) {
      if (!entry.done->load()) {
        return false;
      }
      entry.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  int active_ = 0;
  bool stopping_ = false;
  std::vector<Entry> threads_; // port thread only
};

} // namespace

Error doRedirect(const ContextPtr &ctx, const std::string &leader, int port) {
  // 1. Listen on the port at every local address.
  std::string why;
  Fd listener = Listen(port, why);
  if (!listener) {
    kplog::Level(kplog::Error, "Redirect: listening failed: %v", why);
    return Error::Other(why);
  }
  // 2. and 3. One signal for the listener and every connection of this port: the set's
  // token ending, or this port giving up.
  Fd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) {
    why = "eventfd: " + SystemText(errno);
    kplog::Level(kplog::Error, "Redirect: error %v", why);
    return Error::Other(why);
  }
  Connections connections;
  const auto [connectionToken, cancelConnections] = Context::WithCancel(ctx);
  Context::Registration signal = connectionToken->OnDone([&connections, fd = stop.Get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
    connections.Stopping();
  });
  // 4. Accept until the first failure, one handler per connection.
  Error result;
  while (connections.WaitForSlot()) {
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      result = Error::Other("poll: " + SystemText(errno));
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    Fd client(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      // Aborted handshakes and signals are not failures of the listener.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
        continue;
      }
      result = Error::Other("accept tcp :" + std::to_string(port) + ": " + SystemText(errno));
      break;
    }
    KeepAlive(client.Get());
    connections.Start(std::move(client), leader, port, stop.Get());
  }
  // 5. A cancelled set ends without an error; any other end is the listener's failure.
  if (ctx->Done()) {
    result = Error();
  } else if (result.failed()) {
    kplog::Level(kplog::Error, "Redirect: error %v", result.text());
  }
  // 6. Close every connection of the port and wait for their handlers.
  cancelConnections();
  signal.Reset();
  connections.JoinAll();
  return result;
}

void RedirectPort(const ContextPtr &ctx, const std::string &leader, int port) {
  kplog::Level(kplog::Verbose3, "Redirecting to %s for port %v", leader, port);
  const Error error = doRedirect(ctx, leader, port);
  if (error.failed()) {
    kplog::Level(kplog::Error, "Redirect: %v", error.text());
  } else {
    kplog::Level(kplog::Verbose3, "Redirecting to %s for port %v stopped", leader, port);
  }
}

} // namespace kubeleader
