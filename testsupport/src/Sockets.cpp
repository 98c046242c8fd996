/*
 * Wraps IPv4 sockets for tests: UDP sockets, a TCP listener, and a TCP connection in which every
 * wait is a poll bounded by one limit. Addresses and ports come in host order and are converted in
 * Address. The UDP and listener constructors throw when they cannot bind. TcpConnection does not
 * throw: it leaves connected_ false, and its methods then return empty results. Its buffer_ keeps
 * bytes read past a line for the next ReadLine, Read or ReadToEnd. HttpGet and ControlRequest each
 * open one connection per request.
 */
#include "testsupport/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

sockaddr_in Address(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ip);
  return address;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The port is read back from the kernel, so binding port 0 yields the number that was actually
  // chosen.
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

int Milliseconds(std::chrono::milliseconds limit) { return static_cast<int>(limit.count()); }

} // namespace

UdpSocket::UdpSocket(std::uint32_t ip, std::uint16_t port)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in address = Address(ip, port);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    // A constructor that throws runs no destructor, so the socket must be closed here.
    if (fd_ >= 0) {
      close(fd_);
    }
    throw std::runtime_error("cannot bind a UDP socket to port " + std::to_string(port));
  }
  port_ = BoundPort(fd_);
}

UdpSocket::~UdpSocket() { close(fd_); }

bool UdpSocket::SendTo(std::uint32_t ip, std::uint16_t port, const Bytes &data) const {
  const sockaddr_in to = Address(ip, port);
  // Returns true only when the whole datagram was sent in one call.
  return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                sizeof to) == static_cast<ssize_t>(data.size());
}

std::optional<Bytes> UdpSocket::Receive(std::chrono::milliseconds limit) const {
  pollfd wait{fd_, POLLIN, 0};
  // poll gives 0 on timeout and -1 on error. Both become nullopt.
  if (poll(&wait, 1, Milliseconds(limit)) != 1) {
    return std::nullopt;
  }
  return TryReceive();
}

std::optional<Bytes> UdpSocket::TryReceive() const {
  // 65536 bytes hold the largest possible UDP payload, so no datagram is cut short.
  Bytes buffer(65536);
  // MSG_DONTWAIT makes an empty queue fail at once. TakeAll relies on that failure to stop.
  const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) {
    return std::nullopt;
  }
  // A zero-length datagram gives empty Bytes, not nullopt.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<Datagram> UdpSocket::ReceiveFrom(std::chrono::milliseconds limit) const {
  pollfd wait{fd_, POLLIN, 0};
  if (poll(&wait, 1, Milliseconds(limit)) != 1) {
    return std::nullopt;
  }
  Datagram datagram;
  datagram.data.resize(65536);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n = recvfrom(fd_, datagram.data.data(), datagram.data.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &length);
  if (n < 0) {
    return std::nullopt;
  }
  datagram.data.resize(static_cast<std::size_t>(n));
  datagram.from = ntohl(from.sin_addr.s_addr);
  datagram.fromPort = ntohs(from.sin_port);
  return datagram;
}

std::vector<Bytes> UdpSocket::TakeAll() const {
  std::vector<Bytes> all;
  // Drains the queue until recv fails, which happens when no datagram is waiting.
  while (std::optional<Bytes> datagram = TryReceive()) {
    all.push_back(std::move(*datagram));
  }
  return all;
}

TcpListener::TcpListener(std::uint16_t port, std::uint32_t ip, int backlog)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in address = Address(ip, port);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd_, backlog) != 0) {
    if (fd_ >= 0) {
      close(fd_);
    }
    throw std::runtime_error("cannot listen on TCP port " + std::to_string(port));
  }
  port_ = BoundPort(fd_);
}

TcpListener::~TcpListener() { close(fd_); }

TcpConnection::TcpConnection(const std::string &address, std::uint16_t port,
                             std::chrono::milliseconds limit)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), limit_(limit) {
  sockaddr_in to = Address(0, port);
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    // A socket that could not be made, or an address that inet_pton rejects (such as a host name),
    // leaves the connection unconnected.
    return;
  }
  if (connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
    connected_ = true;
  } else if (errno == EINPROGRESS && Ready(POLLOUT)) {
    int error = 0;
    socklen_t length = sizeof error;
    connected_ = getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool TcpConnection::Ready(short events) const {
  pollfd fd{fd_, events, 0};
  // Each wait gets the full limit_, so a method that waits several times can take longer than
  // limit in total.
  return poll(&fd, 1, Milliseconds(limit_)) == 1;
}

bool TcpConnection::Send(const std::string &bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    if (!Connected()) {
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && Ready(POLLOUT)) {
      continue;
    } else {
      return false;
    }
  }
  return Connected();
}

std::string TcpConnection::ReadLine() {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      // The line is returned without its '\n', and any '\r' is kept. For example, a buffer of
      // "ok\nmore" returns "ok" and keeps "more".
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = Connected() && Ready(POLLIN) ? recv(fd_, chunk, sizeof chunk, 0) : 0;
    if (n <= 0) {
      // Timeout, close and error all return "", the same as an empty line. Unterminated text stays
      // in buffer_.
      return "";
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string TcpConnection::Read(std::size_t n) {
  // Buffered bytes are used first. Fewer than n bytes come back if the peer closes or a wait times
  // out.
  std::string data = buffer_.substr(0, n);
  buffer_.erase(0, data.size());
  char chunk[16384];
  while (data.size() < n && Connected() && Ready(POLLIN)) {
    // Never asks for more than is missing, so nothing past n has to be buffered.
    const ssize_t got = recv(fd_, chunk, std::min(sizeof chunk, n - data.size()), 0);
    if (got <= 0) {
      break;
    }
    data.append(chunk, static_cast<std::size_t>(got));
  }
  return data;
}

std::string TcpConnection::Ask(const std::string &request) {
  return Send(request + "\n") ? ReadLine() : std::string();
}

std::string TcpConnection::ReadToEnd() {
  std::string text = std::exchange(buffer_, {});
  char chunk[4096];
  // Ends on the peer's close, on an error, or when a wait of limit_ passes with no data.
  while (Connected() && Ready(POLLIN)) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// Incoming data is discarded. The result is false when the peer stays silent for limit_ or the
// connection was never made.
bool TcpConnection::ClosedByPeer() {
  char chunk[4096];
  while (Connected() && Ready(POLLIN)) {
    if (recv(fd_, chunk, sizeof chunk, 0) <= 0) {
      return true;
    }
  }
  return false;
}

void TcpConnection::Shutdown() { shutdown(fd_, SHUT_RDWR); }

// Sends the end of the stream while reading stays possible.
void TcpConnection::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

HttpAnswer HttpGet(const std::string &address, std::uint16_t port, const std::string &path,
                   std::chrono::milliseconds limit) {
  TcpConnection connection(address, port, limit);
  HttpAnswer answer;
  if (!connection.Send("GET " + path + " HTTP/1.1\r\nHost: " + address +
                       "\r\nConnection: close\r\n\r\n")) {
    return answer;
  }
  const std::string text = connection.ReadToEnd();
  const std::size_t headEnd = text.find("\r\n\r\n");
  // The size check protects the substr below. In "HTTP/1.1 200", indexes 9 to 11 hold "200".
  if (text.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos || text.size() < 12) {
    return answer;
  }
  // A status that is not digits reads as 0.
  answer.status = std::atoi(text.substr(9, 3).c_str());
  const std::string head = text.substr(0, headEnd);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The search runs on a lowercase copy so the header name matches in any case. The value is cut
  // from the original head. The leading "\r\n" makes the match start a line after the status line.
  const std::size_t type = lower.find("\r\ncontent-type:");
  if (type != std::string::npos) {
    // 15 is the length of "\r\ncontent-type:".
    const std::size_t start = head.find_first_not_of(' ', type + 15);
    answer.contentType = head.substr(start, head.find("\r\n", start) - start);
  }
  // The body is the raw text after the blank line, with no decoding.
  answer.body = text.substr(headEnd + 4);
  return answer;
}

std::string ControlRequest(const std::string &address, std::uint16_t port,
                           const std::string &request, std::chrono::milliseconds limit) {
  TcpConnection connection(address, port, limit);
  return connection.Ask(request);
}

} // namespace testsupport
