#include "RemoteBackend.h"

#include "WebLog.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace lumatrek::web {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int timeout = MillisecondsUntil(deadline);
    if (timeout == 0) {
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) {
      return true; // errors and hang-ups show up in the following call
    }
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

} // namespace

// Outside the anonymous namespace: RemoteBackend::Lookup, which has external linkage, holds one.
struct AddrInfoFree {
  void operator()(addrinfo *a) const { ::freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// A host-name lookup on a thread of its own: the system resolver has no time limit of its
// own, the exchange has. One still running at the deadline goes on in the background and
// the next exchange takes its result.
struct RemoteBackend::Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int status = 0;
  AddrInfoList result;
};

// Addresses of host:port by the deadline, or null (unknown name, or not resolved in time).
std::unique_ptr<addrinfo, void (*)(addrinfo *)> RemoteBackend::Resolve(TimePoint deadline) {
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> none(nullptr, ::freeaddrinfo);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port_);
  addrinfo *found = nullptr;
  // A numeric address needs no resolver.
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(address_.c_str(), service.c_str(), &hints, &found) == 0) {
    return {found, ::freeaddrinfo};
  }
  if (!lookup_) {
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = 0;
    try {
      std::thread([lookup, hints, host = address_, service] {
        addrinfo *list = nullptr;
        const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->result.reset(list);
        lookup->done = true;
        lookup->finished.notify_all();
      }).detach();
    } catch (const std::system_error &) {
      return none; // no thread to spare: unreachable this time
    }
    lookup_ = std::move(lookup);
  }
  std::unique_lock lock(lookup_->mutex);
  if (!lookup_->finished.wait_until(lock, deadline, [this] { return lookup_->done; })) {
    return none;
  }
  AddrInfoList list = std::move(lookup_->result);
  const int status = lookup_->status;
  lock.unlock();
  lookup_.reset(); // the next connection asks again: the instance may have moved
  if (status != 0) {
    return none;
  }
  return {list.release(), ::freeaddrinfo};
}

RemoteBackend::RemoteBackend(std::string address, std::uint16_t port, Limits limits)
    : address_(std::move(address)), port_(port), limits_(limits) {}

RemoteBackend::~RemoteBackend() { Close(); }

BackendAnswer RemoteBackend::Exchange(std::string_view request) {
  const TimePoint deadline = Clock::now() + limits_.exchange;
  {
    std::unique_lock lock(mutex_);
    if (!linkFree_.wait_until(lock, deadline, [this] { return !busy_; })) {
      return {BackendAnswer::Status::Busy, {}};
    }
    busy_ = true;
  }
  struct Owner {
    RemoteBackend &self;
    ~Owner() {
      {
        std::lock_guard lock(self.mutex_);
        self.busy_ = false;
      }
      self.linkFree_.notify_one();
    }
  } owner{*this};
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = fd_ >= 0;
    if (reused) {
      const Since since = SinceLastAnswer();
      if (since == Since::Spoke) {
        DropOutOfTurn();
      } else if (since == Since::Closed) {
        Close(); // the instance went away or restarted since the last answer: a fresh start
      }
      reused = fd_ >= 0;
    }
    if (!reused) {
      // Right after a failure, answer at once instead of knocking again; the pause runs
      // from the last real try, so a page that keeps polling still gets through later.
      if (link_ == Link::Down && Clock::now() < lastFailure_ + limits_.retryAfterFailure) {
        return {BackendAnswer::Status::Unreachable, {}};
      }
      if (!Connect(deadline)) {
        break;
      }
    }
    std::string line;
    if (SendLine(request, deadline) && ReceiveLine(line, deadline)) {
      if (received_.empty()) {
        NoteLink(Link::Up);
        return {BackendAnswer::Status::Ok, std::move(line)};
      }
      // More came than the one line asked for: which of the lines answers this request
      // cannot be told.
      DropOutOfTurn();
    }
    // A half-read answer (or a late one, still on its way) would pair the next request with
    // a stale line: start afresh.
    Close();
    if (!reused) {
      break;
    }
    // The instance may have restarted since this connection was made: one fresh try.
  }
  lastFailure_ = Clock::now();
  NoteLink(Link::Down);
  return {BackendAnswer::Status::Unreachable, {}};
}

bool RemoteBackend::Connect(TimePoint deadline) {
  if (address_.empty() || port_ == 0) {
    return false;
  }
  auto list = Resolve(deadline);
  if (!list) {
    return false;
  }
  for (addrinfo *a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      continue;
    }
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (connected) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      received_.clear();
      return true;
    }
    ::close(fd);
  }
  return false;
}

bool RemoteBackend::SendLine(std::string_view request, TimePoint deadline) {
  std::string data(request);
  data.push_back('\n');
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLOUT, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool RemoteBackend::ReceiveLine(std::string &line, TimePoint deadline) {
  for (;;) {
    if (const auto end = received_.find('\n'); end != std::string::npos) {
      line.assign(received_, 0, end);
      received_.erase(0, end + 1);
      return true;
    }
    if (received_.size() > limits_.maxAnswer) {
      return false;
    }
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      // Acknowledge at once rather than with the next request: an instance that holds back
      // a small write until its previous one is acknowledged (Nagle) would otherwise send a
      // line said out of turn only once the next request is on its way, where it would pass
      // for that request's answer.
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLIN, deadline)) {
        return false;
      }
    } else {
      return false; // closed by the instance, or a socket error
    }
  }
}

RemoteBackend::Since RemoteBackend::SinceLastAnswer() {
  if (!received_.empty()) {
    return Since::Spoke;
  }
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    return Since::Spoke;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return Since::Nothing;
  }
  return Since::Closed; // its end of the connection is closed, or the connection failed
}

void RemoteBackend::DropOutOfTurn() {
  Close();
  if (std::string line =
          outOfTurnLog_.Admit("Web server dropped its connection to the process at " + address_ +
                              ":" + std::to_string(port_) + ": it answered out of turn");
      !line.empty()) {
    Log(kWarn, line);
  }
}

void RemoteBackend::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  received_.clear();
}

void RemoteBackend::NoteLink(Link now) {
  if (now == link_) {
    return;
  }
  const std::string where = address_ + ":" + std::to_string(port_);
  if (now == Link::Up) {
    Log(kInfo, "Web server connected to the process at " + where);
  } else {
    Log(kWarn, "Web server cannot reach the process at " + where);
  }
  link_ = now;
}

} // namespace lumatrek::web
