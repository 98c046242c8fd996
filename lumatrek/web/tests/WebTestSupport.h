#pragma once

// Helpers of the web console's tests: environment overrides, a small HTTP and HTTPS client
// with a session cookie, raw requests that no client library would send, and a fake peer.

#include "../../tests/TestSupport.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <strings.h>
#include <thread>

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

// One answer as the test client read it.
struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string get_header_value(const std::string &name) const {
    for (const auto &[key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) {
        return value;
      }
    }
    return {};
  }
  bool has_header(const std::string &name) const {
    for (const auto &header : headers) {
      if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
        return true;
      }
    }
    return false;
  }
};
using HttpResult = std::optional<HttpReply>;

// A TCP connection to `port` on 127.0.0.1 from the loopback address `from` (attackers come
// from their own addresses, as other hosts would); `receiveBuffer` sets the socket's receive
// buffer first when not 0. The descriptor, or -1 when the connection failed.
inline int ConnectFrom(uint16_t port, const char *from, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port the kernel picks for this end stays open to a server's bind on all addresses
  // (with SO_REUSEADDR, as the console's is): the attacks hold a thousand such ports, some
  // in TIME_WAIT, while other tests start their servers on ports they found free.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (receiveBuffer != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One kept-alive connection to 127.0.0.1, plain or TLS (certificates not checked), from the
// loopback address `from`.
class HttpConnection {
public:
  HttpConnection(uint16_t port, bool tls, const char *from = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = ConnectFrom(port, from, receiveBuffer);
    ok_ = fd_ >= 0;
    if (ok_ && tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_connect(ssl_) == 1;
      ERR_clear_error();
    }
  }
  ~HttpConnection() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      SSL_CTX_free(ctx_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  HttpConnection(const HttpConnection &) = delete;
  HttpConnection &operator=(const HttpConnection &) = delete;

  bool Ok() const { return ok_; }

  bool Write(const std::string &bytes) {
    std::size_t done = 0;
    while (ok_ && done < bytes.size()) {
      const long n =
          ssl_ != nullptr
              ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
              : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        ok_ = false;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    return ok_;
  }

  // Appends what arrives next to `into`; false at the end of the stream, on an error or
  // after the safety limit (a hung server fails the test instead of hanging it).
  bool Read(std::string &into) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kSafetyMs) <= 0) {
        return ok_ = false;
      }
    }
    char chunk[16384];
    const long n =
        ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ERR_clear_error();
      return ok_ = false;
    }
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

private:
  int fd_ = -1;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  bool ok_ = false;
};

// An HTTP or HTTPS client of the console on 127.0.0.1 that keeps its connection alive and
// the session cookie.
class ConsoleClient {
public:
  explicit ConsoleClient(int port, bool tls = false)
      : port_(static_cast<uint16_t>(port)), tls_(tls) {}

  HttpResult Get(const std::string &path) { return Request("GET", path, {}, {}); }
  HttpResult Post(const std::string &path, const std::string &body,
                  const std::string &type = "application/json") {
    return Request("POST", path, body, type);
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
  HttpResult Request(const std::string &method, const std::string &path, const std::string &body,
                     const std::string &type) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie_.empty()) {
      request += "Cookie: " + cookie_ + "\r\n";
    }
    if (method == "POST") {
      request +=
          "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // A kept-alive connection the server has closed meanwhile gets one fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = connection_ != nullptr;
      if (!reused) {
        connection_ = std::make_unique<HttpConnection>(port_, tls_);
      }
      HttpResult reply;
      if (connection_->Ok() && connection_->Write(request)) {
        reply = ReadReply();
      }
      if (reply) {
        if (strcasecmp(reply->get_header_value("Connection").c_str(), "close") == 0) {
          connection_.reset();
        }
        return reply;
      }
      connection_.reset();
      if (!reused) {
        break;
      }
    }
    return std::nullopt;
  }

  HttpResult ReadReply() {
    std::string data = std::move(leftover_);
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!connection_->Read(data)) {
        return std::nullopt;
      }
    }
    HttpReply reply;
    if (data.rfind("HTTP/1.", 0) != 0 || data.size() < 12) {
      return std::nullopt;
    }
    reply.status = std::atoi(data.c_str() + 9);
    std::size_t line = data.find("\r\n") + 2;
    while (line < end) {
      const std::size_t next = data.find("\r\n", line);
      const std::string header = data.substr(line, next - line);
      const std::size_t colon = header.find(':');
      if (colon != std::string::npos) {
        reply.headers.emplace_back(header.substr(0, colon),
                                   header.substr(header.find_first_not_of(' ', colon + 1)));
      }
      line = next + 2;
    }
    const std::string length = reply.get_header_value("Content-Length");
    const std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
    data.erase(0, end + 4);
    while (data.size() < size) {
      if (!connection_->Read(data)) {
        return std::nullopt;
      }
    }
    reply.body = data.substr(0, size);
    leftover_ = data.substr(size);
    return reply;
  }

  const uint16_t port_;
  const bool tls_;
  std::unique_ptr<HttpConnection> connection_;
  std::string leftover_;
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
      if (::poll(&p, 1, kSafetyMs) <= 0) {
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

// A TCP peer on 127.0.0.1 that accepts connections and never answers, a hung instance: the
// kernel completes connections in the listener's backlog, and nobody reads them.
using SilentPeer = testsupport::TcpListener;

} // namespace lumatrek::test
