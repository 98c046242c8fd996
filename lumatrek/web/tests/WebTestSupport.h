#pragma once

// Helpers of the web console's tests: environment overrides, HTTP and HTTPS clients with a
// session cookie, raw requests that no client library would send, and a fake peer.

#include "../../tests/TestSupport.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

// Debian's cpp-httplib is a shared library built without ThreadSanitizer: the sanitizer
// sees its memory accesses (through intercepted calls such as memcmp) but not the atomics
// that order them, and reports races inside it that are not there. Our own code stays
// checked; only reports with a frame in that library are dropped.
extern "C" [[gnu::used]] inline const char *__tsan_default_suppressions() {
  return "race:libcpp-httplib.so\ncalled_from_lib:libcpp-httplib.so\n";
}

namespace lumatrek::test {

// Sets (or unsets) one environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      old_ = old;
    }
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  void Apply(const std::optional<std::string> &value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char *name_;
  std::optional<std::string> old_;
};

// The login variables of the web console, all four set or cleared at once.
struct LoginEnv {
  LoginEnv(std::optional<std::string> user, std::optional<std::string> secret)
      : setupUser("SETUP_USER", std::move(user)), adminUser("ADMIN_USER", std::nullopt),
        setupSecret("SETUP_SECRET", std::move(secret)), adminSecret("ADMIN_SECRET", std::nullopt) {}
  ScopedEnv setupUser, adminUser, setupSecret, adminSecret;
};

// An HTTP or HTTPS client of the console on 127.0.0.1 that keeps the session cookie.
class ConsoleClient {
public:
  explicit ConsoleClient(int port, bool tls = false)
      : client_((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port)) {
    client_.enable_server_certificate_verification(false);
    client_.set_read_timeout(10, 0);
  }

  httplib::Result Get(const std::string &path) { return client_.Get(path, Headers()); }
  httplib::Result Post(const std::string &path, const std::string &body,
                       const std::string &type = "application/json") {
    return client_.Post(path, Headers(), body, type);
  }

  // Logs in; the status of the answer. Keeps the session cookie on success.
  int Login(const std::string &user, const std::string &secret) {
    auto res = Post("/api/login", nlohmann::json{{"user", user}, {"secret", secret}}.dump());
    if (!res) {
      return 0;
    }
    if (res->status == 200) {
      setCookie_ = res->get_header_value("Set-Cookie");
      cookie_ = setCookie_.substr(0, setCookie_.find(';'));
    }
    return res->status;
  }
  const std::string &SetCookieHeader() const { return setCookie_; }

  // The settings tree, or null when it could not be read.
  nlohmann::json Tree() {
    auto res = Get("/api/tree");
    if (!res || res->status != 200) {
      return nullptr;
    }
    return nlohmann::json::parse(res->body);
  }

private:
  httplib::Headers Headers() const {
    httplib::Headers headers;
    if (!cookie_.empty()) {
      headers.emplace("Cookie", cookie_);
    }
    return headers;
  }
  httplib::Client client_;
  std::string cookie_;
  std::string setCookie_;
};

// Sends bytes as they are on a fresh connection and returns the first answer: its headers
// and Content-Length bytes of body (or everything until the server closes).
inline bool AnswerComplete(const std::string &answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  const auto field = answer.find("Content-Length: ");
  const std::size_t length =
      field < end ? std::strtoul(answer.c_str() + field + 16, nullptr, 10) : 0;
  return answer.size() >= end + 4 + length;
}

inline std::string RawExchange(uint16_t port, const std::string &bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      char chunk[4096];
      if (::poll(&p, 1, 10000) <= 0) {
        break; // safety limit: a hung server fails the test instead of hanging it
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      answer.append(chunk, static_cast<std::size_t>(n));
      if (AnswerComplete(answer)) {
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

// Status code of a raw HTTP answer ("HTTP/1.1 404 Not Found" gives 404), 0 when none came.
inline int StatusOf(const std::string &answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) {
    return 0;
  }
  return std::atoi(answer.c_str() + 9);
}

// A TCP peer on 127.0.0.1 that accepts connections and never answers: a hung instance.
class SilentPeer {
public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      throw std::runtime_error("silent peer cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer &) = delete;
  SilentPeer &operator=(const SilentPeer &) = delete;
  uint16_t Port() const { return port_; }

private:
  int fd_; // the kernel completes connections in the backlog; nobody reads them
  uint16_t port_ = 0;
};

} // namespace lumatrek::test
