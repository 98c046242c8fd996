#pragma once

#include "plog/IAppender.h"
#include "plog/Logger.h"
#include "plog/Record.h"
#include "testsupport/FreePort.h"

#include "testsupport/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace enginetest {

struct LogLine {
  plog::Severity severity;
  std::string message;
  bool operator==(const LogLine &) const = default;
};

// Collects what reaches logger N (0 console, 1 real-time), from any thread; every severity
// passes. Installs itself as the logger's only appender while it lives.
template <int instance> class LogCapture final : public plog::IAppender {
public:
  LogCapture() {
    plog::init<instance>(plog::debug, this);
    plog::get<instance>()->setMaxSeverity(plog::debug);
  }
  ~LogCapture() override { plog::get<instance>()->clearAppenders(); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  void write(const plog::Record &record) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back({record.getSeverity(), record.getMessage()});
  }
  std::vector<LogLine> Lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Messages of exactly that severity, in order.
  std::vector<std::string> Messages(plog::Severity severity) const {
    std::vector<std::string> texts;
    for (const LogLine &line : Lines()) {
      if (line.severity == severity) {
        texts.push_back(line.message);
      }
    }
    return texts;
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

using TempDir = testsupport::TempDir;

// A TCP socket on 127.0.0.1; Listen holds its port so that nothing else can serve on it.
class TcpSocket {
public:
  TcpSocket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
      throw std::runtime_error("socket failed");
    }
  }
  ~TcpSocket() { close(fd_); }
  TcpSocket(const TcpSocket &) = delete;
  TcpSocket &operator=(const TcpSocket &) = delete;

  // Binds (port 0: an ephemeral one) and listens; false when the port is taken.
  bool Listen(std::uint16_t port = 0) {
    sockaddr_in address = Loopback(port);
    return bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
           listen(fd_, 4) == 0;
  }
  std::uint16_t Port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
  }
  bool Connect(std::uint16_t port) {
    sockaddr_in address = Loopback(port);
    return connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  // One request line out, one answer line back (without its newline). What came before the
  // end of the stream or the safety limit, which only a hung library reaches: it fails the
  // test instead of hanging it.
  std::string Exchange(const std::string &line, int safetyMs = 60000) {
    const std::string request = line + "\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
    std::string answer;
    char c = 0;
    pollfd readable{fd_, POLLIN, 0};
    while (poll(&readable, 1, safetyMs) == 1 && recv(fd_, &c, 1, 0) == 1 && c != '\n') {
      answer.push_back(c);
    }
    return answer;
  }

private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  int fd_;
};

using testsupport::FreeTcpPort;

} // namespace enginetest
