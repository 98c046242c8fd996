#include "ServerLoop.h"

#include "AddressText.h"
#include "WebLog.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace lumatrek::web {
namespace {

using Phase = ConnectionPlaces::Phase;

// Tokens of the loop's own descriptors in the epoll set; connections use their place's id,
// which starts above them.
constexpr std::uint64_t kListenToken = 1ull << 62;
constexpr std::uint64_t kWakeToken = kListenToken + 1;
constexpr std::uint64_t kServerToken = kListenToken + 2;

// Connections accepted per turn of the loop: the turn also reads the heads of the ones
// accepted before, which a flood of newcomers must not push out of their places first.
constexpr int kAcceptsPerTurn = 16;
// After the process ran out of descriptors or memory, accepting rests this long: the
// listening socket stays readable, and retrying at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The first byte of a TLS handshake record.
constexpr unsigned char kTlsHandshake = 0x16;

bool Watch(int epoll, int op, int fd, std::uint32_t events, std::uint64_t token) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

} // namespace

ServerLoop::ServerLoop(detail::UniqueFd listening, bool refuseTls, ConnectionPlaces::Limits limits)
    : listening_(std::move(listening)), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), refuseTls_(refuseTls), places_(limits),
      notes_(10, std::chrono::minutes(1)) {}

ServerLoop::~ServerLoop() { Stop(); }

bool ServerLoop::Start(MHD_Daemon *daemon) {
  daemon_ = daemon;
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (!epoll_ || !wake_ || info == nullptr ||
      !Watch(epoll_.Get(), EPOLL_CTL_ADD, listening_.Get(), EPOLLIN, kListenToken) ||
      !Watch(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), EPOLLIN, kWakeToken) ||
      !Watch(epoll_.Get(), EPOLL_CTL_ADD, info->epoll_fd, EPOLLIN, kServerToken)) {
    Log(kError, std::string("Web server cannot watch its sockets: ") + std::strerror(errno));
    return false;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error &e) {
    Log(kError, std::string("Web server cannot start its threads: ") + e.what());
    return false;
  }
  return true;
}

void ServerLoop::Stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    Wake();
    thread_.join();
  }
  // The port is free once the loop has stopped, and the connections it had not yet handed
  // to the server end with it; the server's own end when the server is stopped.
  listening_.Reset();
  std::erase_if(sockets_, [this](auto &entry) {
    if (!entry.second.own) {
      return false;
    }
    places_.Forget(entry.first);
    return true;
  });
}

void ServerLoop::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void ServerLoop::Run() {
  epoll_event events[64];
  while (!stopping_) {
    const int n = ::epoll_wait(epoll_.Get(), events, 64, WaitMs(Clock::now()));
    const Clock::time_point now = Clock::now();
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t token = events[i].data.u64;
      if (token == kListenToken) {
        accept = true;
      } else if (token == kWakeToken) {
        std::uint64_t count;
        (void)!::read(wake_.Get(), &count, sizeof count);
      } else if (token != kServerToken) {
        OnSocket(token, events[i].events, now);
      }
    }
    for (const Id id : places_.TakeExpired(now)) {
      auto it = sockets_.find(id);
      if (it != sockets_.end()) {
        Note("Web server closed a connection from " + it->second.peer +
             ": its client kept it waiting past its deadline");
      }
      Drop(id);
    }
    // Runs the server's part of the turn: reads and parses what arrived, calls the request
    // handlers, writes answers and closes what is done (also what was dropped above).
    MHD_run(daemon_);
    if (acceptPaused_ && now >= acceptAgainAt_) {
      acceptPaused_ = !Watch(epoll_.Get(), EPOLL_CTL_MOD, listening_.Get(), EPOLLIN, kListenToken);
    }
    if (accept) {
      Accept(Clock::now());
    }
  }
}

int ServerLoop::WaitMs(Clock::time_point now) {
  std::optional<Clock::duration> wait;
  MHD_UNSIGNED_LONG_LONG serverMs = 0;
  if (MHD_get_timeout(daemon_, &serverMs) == MHD_YES) {
    wait = std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(serverMs, INT_MAX));
  }
  std::optional<Clock::time_point> due = places_.NextDeadline();
  if (acceptPaused_) {
    due = due ? std::min(*due, acceptAgainAt_) : acceptAgainAt_;
  }
  if (due) {
    const Clock::duration left = std::max(*due - now, Clock::duration::zero());
    wait = wait ? std::min(*wait, left) : left;
  }
  if (!wait) {
    return -1;
  }
  // Rounded up: waking a little before a deadline would only turn the loop without work.
  return static_cast<int>(
      std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count(), INT_MAX));
}

void ServerLoop::Accept(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    Socket socket;
    socket.addressLength = sizeof socket.address;
    const int fd = ::accept4(listening_.Get(), reinterpret_cast<sockaddr *>(&socket.address),
                             &socket.addressLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Note(std::string("Web server cannot accept connections: ") + std::strerror(errno));
        PauseAccepting(now);
      }
      // EAGAIN: none left; ECONNABORTED and the like: that one is gone.
      if (errno != ECONNABORTED && errno != EINTR && errno != EPROTO) {
        return;
      }
      continue;
    }
    socket.own = detail::UniqueFd(fd);
    socket.fd = fd;
    socket.peer = AddressText(reinterpret_cast<const sockaddr *>(&socket.address));
    const ConnectionPlaces::Admission admission = places_.Admit(socket.peer, now);
    if (admission.evicted != 0) {
      Drop(admission.evicted);
    }
    switch (admission.verdict) {
    case ConnectionPlaces::Verdict::Admitted:
      break;
    case ConnectionPlaces::Verdict::AddressFull:
      Note("Web server refused a connection from " + socket.peer +
           ": too many connections from that address");
      continue;
    case ConnectionPlaces::Verdict::PlacesFull:
      Note("Web server refused a connection from " + socket.peer +
           ": every place holds a request in progress");
      continue;
    }
    if (!Watch(epoll_.Get(), EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, admission.id)) {
      places_.Forget(admission.id);
      continue;
    }
    sockets_.emplace(admission.id, std::move(socket));
  }
}

void ServerLoop::PauseAccepting(Clock::time_point now) {
  if (Watch(epoll_.Get(), EPOLL_CTL_MOD, listening_.Get(), 0, kListenToken)) {
    acceptPaused_ = true;
    acceptAgainAt_ = now + kAcceptPause;
  }
}

void ServerLoop::OnSocket(Id id, std::uint32_t events, Clock::time_point) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) {
    return; // dropped earlier in this turn
  }
  Socket &socket = it->second;
  const bool peerClosed = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (!socket.own) {
    // The server's: only the client's close is watched. A request whose head or body was
    // still coming will never be complete; an answer in progress is still sent.
    socket.peerClosed = socket.peerClosed || peerClosed;
    const std::optional<Phase> phase = places_.PhaseOf(id);
    if (socket.peerClosed && phase && (*phase == Phase::Head || *phase == Phase::Body)) {
      Release(id);
    }
    return;
  }
  unsigned char first = 0;
  const ssize_t n = ::recv(socket.own.Get(), &first, 1, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
      Release(id);
    }
    return;
  }
  if (n <= 0) {
    Release(id); // closed, or failed, before its first byte
    return;
  }
  if (refuseTls_ && first == kTlsHandshake) {
    Note("Web server closed a connection from " + socket.peer + ": TLS handshake on its HTTP port");
    Release(id);
    return;
  }
  HandOver(id, peerClosed);
}

void ServerLoop::HandOver(Id id, bool peerClosed) {
  Socket &socket = sockets_.at(id);
  socket.peerClosed = peerClosed;
  const int fd = socket.own.Release(); // the server's from here on, closed by it even on failure
  adding_ = id;
  const MHD_Result added = MHD_add_connection(
      daemon_, fd, reinterpret_cast<const sockaddr *>(&socket.address), socket.addressLength);
  adding_ = 0;
  if (added != MHD_YES) {
    places_.Forget(id);
    sockets_.erase(id);
  }
}

void ServerLoop::OnConnection(void *self, MHD_Connection *connection, void **socketContext,
                              MHD_ConnectionNotificationCode code) {
  auto *loop = static_cast<ServerLoop *>(self);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    loop->Started(connection, socketContext);
  } else {
    loop->Closed(socketContext);
  }
}

void ServerLoop::Started(MHD_Connection *connection, void **socketContext) {
  *socketContext = reinterpret_cast<void *>(static_cast<std::uintptr_t>(adding_));
  auto it = sockets_.find(adding_);
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (it == sockets_.end() || info == nullptr) {
    return;
  }
  it->second.fd = info->connect_fd;
  // From now on the server reads the socket; the loop only learns of the client's close.
  // Edge-triggered, and re-armed here: a close that came with the first bytes is reported
  // once more.
  if (!Watch(epoll_.Get(), EPOLL_CTL_MOD, info->connect_fd, EPOLLRDHUP | EPOLLET, adding_)) {
    Watch(epoll_.Get(), EPOLL_CTL_ADD, info->connect_fd, EPOLLRDHUP | EPOLLET, adding_);
  }
}

void ServerLoop::Closed(void **socketContext) {
  // The server closes the socket after this, which also takes it out of the epoll set.
  const auto id = static_cast<Id>(reinterpret_cast<std::uintptr_t>(*socketContext));
  places_.Forget(id);
  sockets_.erase(id);
}

void ServerLoop::Enter(MHD_Connection *connection, Phase phase) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr) {
    return;
  }
  const auto id = static_cast<Id>(reinterpret_cast<std::uintptr_t>(info->socket_context));
  places_.Enter(id, phase, Clock::now());
  auto it = sockets_.find(id);
  if ((phase == Phase::Head || phase == Phase::Body) && it != sockets_.end() &&
      it->second.peerClosed) {
    Release(id); // a kept-alive connection whose client has gone
  }
}

void ServerLoop::Drop(Id id) {
  auto it = sockets_.find(id);
  if (it == sockets_.end()) {
    return;
  }
  if (!it->second.own) {
    // The server's socket: shut down, the server sees the end on its next read or write and
    // closes it. Closed with a reset: an answer its client does not take would otherwise keep
    // the socket and its buffers in the kernel after the close, with the end queued behind it.
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    const linger reset{1, 0};
    ::setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(it->second.fd, SHUT_RDWR);
  }
  sockets_.erase(it); // the loop's own socket closes here
}

void ServerLoop::Release(Id id) {
  places_.Forget(id);
  Drop(id);
}

void ServerLoop::Note(const std::string &text) {
  if (std::string line = notes_.Admit(text); !line.empty()) {
    Log(kVerb, line);
  }
}

} // namespace lumatrek::web
