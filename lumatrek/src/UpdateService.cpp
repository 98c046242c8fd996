#include "UpdateService.h"

#include "Immortal.h"
#include "LogRateLimit.h"
#include "Process.h"
#include "Severity.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace lumatrek::detail {
namespace {

void Drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

void Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxDiscard = 1024 * 1024;

// Lines that clients can cause: a few a minute, whatever they do.
LogRateLimit &RefusalLog() {
  static Immortal<LogRateLimit> limit(5, std::chrono::minutes(1));
  return *limit;
}
LogRateLimit &FailureLog() {
  static Immortal<LogRateLimit> limit(5, std::chrono::minutes(1));
  return *limit;
}
LogRateLimit &UnreadLog() {
  static Immortal<LogRateLimit> limit(5, std::chrono::minutes(1));
  return *limit;
}
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// An output buffer that grew past this for a burst of answers is given back once sent.
constexpr std::size_t kKeptOutputBuffer = 64 * 1024;
constexpr std::string_view kLineTooLong = R"({"error":"line too long"})";

int PollTimeout(std::optional<Clock::time_point> due, Clock::time_point now) {
  if (!due) {
    return -1;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
  return static_cast<int>(std::clamp<long long>(wait.count(), 0, 60000));
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a || !b) {
    return a ? a : b;
  }
  return std::min(*a, *b);
}

std::size_t Waiting(const std::string &output, std::size_t sent) { return output.size() - sent; }

} // namespace

UpdateService::UpdateService(ProcessHandle process, uint16_t port, Limits limits)
    : process_(process), port_(port), limits_(limits),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

UpdateService::~UpdateService() {
  if (joined_) {
    PortRegistry::Instance().Leave(port_, this);
  }
}

bool UpdateService::Open() {
  if (!wakeFd_) {
    LogLine(kError, std::string("Cannot create the update event: ") + std::strerror(errno));
    return false;
  }
  if (port_ == 0) {
    return true;
  }
  std::string error;
  listener_ = PortRegistry::Instance().Join(port_, this, &error);
  if (listener_ < 0) {
    LogLine(kError, "Cannot listen on JSON port " + std::to_string(port_) + ": " + error);
    return false;
  }
  joined_ = true;
  LogLine(kInfo, "JSON control port " + std::to_string(port_) + " listening");
  return true;
}

void UpdateService::Adopt(UniqueFd connection) {
  {
    std::lock_guard lock(inboxMutex_);
    inbox_.push_back(std::move(connection));
  }
  Signal(wakeFd_.Get());
}

void UpdateService::Wake() { Signal(wakeFd_.Get()); }

void UpdateService::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    try {
      if (!Round(fds)) {
        break;
      }
    } catch (const std::exception &e) {
      // The port and the timed saves go on: a failed round loses at most that round's work.
      if (std::string line = FailureLog().Admit(std::string("Update thread: ") + e.what());
          !line.empty()) {
        LogLine(kError, line);
      }
    }
  }
  clients_.clear();
  // Connections accepted for this process but not yet taken go to whoever answers on the
  // port now; once this service has left the port, nothing more arrives in its inbox.
  if (joined_) {
    PortRegistry::Instance().Leave(port_, this);
    joined_ = false;
  }
  std::vector<UniqueFd> leftover;
  {
    std::lock_guard lock(inboxMutex_);
    leftover.swap(inbox_);
  }
  for (auto &fd : leftover) {
    PortRegistry::Instance().Deliver(port_, std::move(fd));
  }
}

// One pass of the loop; false once the stop event fired.
bool UpdateService::Round(std::vector<pollfd> &fds) {
  ProcessCore &core = *process_->core;
  const int stopFd = process_->update.stopFd.Get();
  // Fixed slots first, then one per client in the order of clients_.
  fds.clear();
  fds.push_back({stopFd, POLLIN, 0});
  fds.push_back({wakeFd_.Get(), POLLIN, 0});
  fds.push_back({core.ChangeFd(), POLLIN, 0});
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> due = core.SaveIfDue(now);
  const bool owner = joined_ && PortRegistry::Instance().Owns(port_, this);
  const bool acceptPaused = now < acceptPausedUntil_;
  if (owner && acceptPaused) {
    due = Earliest(due, acceptPausedUntil_);
  }
  fds.push_back({owner && !acceptPaused ? listener_ : -1, POLLIN, 0});
  queued_ = 0;
  for (const auto &client : clients_) {
    queued_ += Waiting(client->output, client->sent);
    short events = 0;
    // Input waits while requests are already waiting for a round.
    if (!client->peerClosed && (client->closing || !client->backlog)) {
      events |= POLLIN;
    }
    if (client->sent < client->output.size()) {
      events |= POLLOUT;
    }
    fds.push_back({client->fd.Get(), events, 0});
    due = Earliest(due, client->backlog ? now : client->lastActivity + kIdleTimeout);
  }

  const int timeout = PollTimeout(due, now);
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    LogLine(kError, std::string("Update thread poll failed: ") + std::strerror(errno));
    return false;
  }
  if (fds[0].revents != 0) {
    return false;
  }
  if (fds[1].revents != 0) {
    Drain(wakeFd_.Get());
  }
  if (fds[2].revents != 0) {
    core.DrainChanges();
  }
  const std::size_t clientCount = clients_.size();
  if (fds[3].revents != 0) {
    AcceptAll();
  }
  const Clock::time_point after = Clock::now();
  for (std::size_t i = 0; i < clientCount; ++i) {
    Client &client = *clients_[i];
    if (client.dead) {
      continue; // closed by another client's answer that passed the bound of all
    }
    const short revents = fds[4 + i].revents;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      Read(client);
    }
    AnswerLines(client);
    if (!client.dead) {
      Write(client);
    }
    if (after - client.lastActivity >= kIdleTimeout) {
      client.dead = true;
    }
  }
  std::erase_if(clients_, [](const auto &client) {
    const bool flushed = client->sent == client->output.size();
    return client->dead || (client->peerClosed && flushed && !client->backlog &&
                            (client->closing || client->input.find('\n') == std::string::npos));
  });
  TakeAdopted();
  return true;
}

void UpdateService::AcceptAll() {
  for (;;) {
    UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        LogLine(kError, std::string("JSON port accept failed: ") + std::strerror(errno));
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    // Requests and answers are single short lines: send each at once.
    const int on = 1;
    ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    PortRegistry::Instance().Deliver(port_, std::move(connection));
  }
}

void UpdateService::TakeAdopted() {
  std::vector<UniqueFd> adopted;
  {
    std::lock_guard lock(inboxMutex_);
    adopted.swap(inbox_);
  }
  for (auto &fd : adopted) {
    if (clients_.size() >= kMaxClients) {
      EvictForNewcomer();
    }
    clients_.push_back(std::make_unique<Client>(std::move(fd), process_));
  }
}

// Full: a client with unread answers goes first (the one with the most), else the one that
// has shown no progress for the longest time, so that neither idle connections nor ones that
// do not read can lock everybody else out.
void UpdateService::EvictForNewcomer() {
  auto victim =
      std::max_element(clients_.begin(), clients_.end(),
                       [](const auto &a, const auto &b) { return a->Unread() < b->Unread(); });
  const bool unread = victim != clients_.end() && (*victim)->Unread() > 0;
  if (!unread) {
    victim = std::min_element(clients_.begin(), clients_.end(), [](const auto &a, const auto &b) {
      return a->lastActivity < b->lastActivity;
    });
  }
  queued_ -= Waiting((*victim)->output, (*victim)->sent);
  clients_.erase(victim);
  if (std::string line = RefusalLog().Admit(
          "JSON port " + std::to_string(port_) +
          (unread ? ": too many clients, closed the one with the most unread answers"
                  : ": too many clients, closed the longest idle one"));
      !line.empty()) {
    LogLine(kWarn, line);
  }
}

void UpdateService::Read(Client &client) {
  char buffer[16384];
  // A bounded amount per round keeps one busy client from starving the others.
  for (int round = 0; round < 4; ++round) {
    const ssize_t n = ::recv(client.fd.Get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      client.lastActivity = Clock::now();
    }
    if (n > 0 && client.closing) {
      client.discarded += static_cast<std::size_t>(n);
      if (client.discarded > kMaxDiscard) {
        client.dead = true;
        return;
      }
      continue;
    }
    if (n > 0) {
      client.input.append(buffer, static_cast<std::size_t>(n));
      // Once a request is complete, the rest waits in the kernel: a client that sends many
      // short requests at once holds no more of them here than a piece of the stream.
      if (static_cast<std::size_t>(n) < sizeof buffer ||
          std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) {
        return;
      }
      continue;
    }
    if (n == 0) {
      client.peerClosed = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      client.dead = true;
    }
    return;
  }
}

void UpdateService::AnswerLines(Client &client) {
  std::size_t start = 0;
  std::size_t answered = 0;
  client.backlog = false;
  while (!client.closing && !client.dead) {
    const std::size_t end = client.input.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    if (answered == kMaxAnswersPerRound) {
      client.backlog = true; // answered in the next rounds, never dropped
      break;
    }
    std::string_view line(client.input.data() + start, end - start);
    start = end + 1;
    if (line.size() > kMaxLine) {
      client.closing = true;
      Enqueue(client, kLineTooLong);
      break;
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // Blank lines (a human at a terminal pressing return) get no answer.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      continue;
    }
    ++answered;
    if (!Enqueue(client, client.connection.Handle(line))) {
      break;
    }
  }
  client.input.erase(0, start);
  if (!client.closing && !client.dead && client.input.size() > kMaxLine &&
      client.input.find('\n') == std::string::npos) {
    client.closing = true;
    Enqueue(client, kLineTooLong);
  }
  if (client.closing || client.dead) {
    client.input.clear();
  }
}

bool UpdateService::Enqueue(Client &client, std::string_view answer) {
  const std::size_t size = answer.size() + 1;
  const std::size_t waiting = Waiting(client.output, client.sent);
  if (waiting > 0 && waiting + size > limits_.queuedPerClient) {
    CloseUnread(client, "closed a client that does not read its answers");
    return false;
  }
  client.output.append(answer);
  client.output += '\n';
  client.fresh += size;
  queued_ += size;
  while (queued_ > limits_.queuedInAll) {
    // Most unread first; of clients without any, the most waiting (this round's answers).
    const auto most =
        std::max_element(clients_.begin(), clients_.end(), [](const auto &a, const auto &b) {
          return std::pair(a->Unread(), Waiting(a->output, a->sent)) <
                 std::pair(b->Unread(), Waiting(b->output, b->sent));
        });
    if (Waiting((*most)->output, (*most)->sent) == 0) {
      break; // cannot happen while the count is right; never spin on it
    }
    CloseUnread(**most, "unread answers of all clients at their bound, closed the client with "
                        "the most");
  }
  return !client.dead;
}

// Gives the client's waiting answers up at once; the connection closes at the end of the round.
void UpdateService::CloseUnread(Client &client, const char *why) {
  queued_ -= Waiting(client.output, client.sent);
  client.dead = true;
  std::string().swap(client.output);
  client.sent = 0;
  client.fresh = 0;
  if (std::string line = UnreadLog().Admit("JSON port " + std::to_string(port_) + ": " + why);
      !line.empty()) {
    LogLine(kWarn, line);
  }
}

void UpdateService::Write(Client &client) {
  client.fresh = 0; // offered now: what the socket refuses is unread
  while (client.sent < client.output.size()) {
    const ssize_t n = ::send(client.fd.Get(), client.output.data() + client.sent,
                             client.output.size() - client.sent, MSG_NOSIGNAL);
    if (n > 0) {
      client.sent += static_cast<std::size_t>(n);
      queued_ -= static_cast<std::size_t>(n);
      client.lastActivity = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    client.dead = true;
    return;
  }
  if (client.sent == client.output.size()) {
    if (client.output.capacity() > kKeptOutputBuffer) {
      std::string().swap(client.output);
    } else {
      client.output.clear();
    }
    client.sent = 0;
    if (client.closing && !client.shutDown) {
      ::shutdown(client.fd.Get(), SHUT_WR);
      client.shutDown = true;
    }
  } else if (client.sent > 64 * 1024) {
    client.output.erase(0, client.sent);
    client.sent = 0;
  }
}

} // namespace lumatrek::detail
