#pragma once

// Small TCP clients for the tests: one HTTP GET with its status, content type and body, and
// one request line to the library's JSON control port. Each connects afresh, gives up after
// a time limit and reports "no answer" rather than failing, so that callers can poll until
// the answer they wait for comes. Sockets belong to the calling thread's network namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace rtpproctest {

class TcpConnection {
public:
  TcpConnection(const std::string &address, std::uint16_t port,
                std::chrono::milliseconds limit = std::chrono::seconds(5))
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
        deadline_(std::chrono::steady_clock::now() + limit) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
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
  ~TcpConnection() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  TcpConnection(const TcpConnection &) = delete;
  TcpConnection &operator=(const TcpConnection &) = delete;

  bool Connected() const { return connected_; }

  bool Send(const std::string &text) {
    std::size_t sent = 0;
    while (connected_ && sent < text.size()) {
      const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN && Ready(POLLOUT)) {
        continue;
      } else {
        return false;
      }
    }
    return connected_;
  }

  // Reads until the peer closes, until stop(text) holds or until the limit; what came so far.
  template <typename Stop> std::string Receive(Stop stop) {
    std::string text;
    char buffer[4096];
    while (connected_ && !stop(text) && Ready(POLLIN)) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

private:
  bool Ready(short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    pollfd fd{fd_, events, 0};
    return left.count() > 0 && poll(&fd, 1, static_cast<int>(left.count())) == 1;
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool connected_ = false;
};

struct HttpAnswer {
  int status = 0; // 0: no answer
  std::string contentType;
  std::string body;
};

inline HttpAnswer HttpGet(const std::string &address, std::uint16_t port, const std::string &path) {
  TcpConnection connection(address, port);
  HttpAnswer answer;
  if (!connection.Send("GET " + path + " HTTP/1.1\r\nHost: " + address +
                       "\r\nConnection: close\r\n\r\n")) {
    return answer;
  }
  const std::string text = connection.Receive([](const std::string &) { return false; });
  const std::size_t headEnd = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos || text.size() < 12) {
    return answer;
  }
  answer.status = std::atoi(text.substr(9, 3).c_str());
  std::string head = text.substr(0, headEnd);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t type = lower.find("\r\ncontent-type:");
  if (type != std::string::npos) {
    const std::size_t start = head.find_first_not_of(' ', type + 15);
    answer.contentType = head.substr(start, head.find("\r\n", start) - start);
  }
  answer.body = text.substr(headEnd + 4);
  return answer;
}

// One request line to the JSON control port; the answer line without its end, or "".
inline std::string ControlRequest(const std::string &address, std::uint16_t port,
                                  const std::string &request) {
  TcpConnection connection(address, port);
  if (!connection.Send(request + "\n")) {
    return "";
  }
  const std::string text = connection.Receive(
      [](const std::string &received) { return received.find('\n') != std::string::npos; });
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(0, end);
}

} // namespace rtpproctest
