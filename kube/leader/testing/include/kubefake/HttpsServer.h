#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kubefake {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

struct HttpReply {
  bool close = false; // drop the connection without an answer
  int status = 200;
  std::string body;
};

// What a handler may do while it holds a request back.
class Holding {
public:
  virtual ~Holding() = default;
  // Blocks until released() holds (checked again after each Wake), the client closes the
  // connection or the server stops; true only in the first case.
  virtual bool WaitUntil(const std::function<bool()> &released) = 0;
};

// A small HTTPS/1.1 server with persistent connections: one thread accepts, one thread per
// connection (at most kMaxConnections at a time) reads requests with a Content-Length body
// and writes the handler's answers. Stop closes the listener and every connection and joins
// every thread; Start listens again on the same port.
class HttpsServer {
public:
  using Handler = std::function<HttpReply(const HttpRequest &, Holding &)>;
  static constexpr int kMaxConnections = 64;

  // Throws std::runtime_error when the address cannot be bound or TLS cannot be set up.
  HttpsServer(X509 *certificate, EVP_PKEY *key, const std::string &address, std::uint16_t port,
              Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer &) = delete;
  HttpsServer &operator=(const HttpsServer &) = delete;

  std::uint16_t Port() const;
  void Start();
  void Stop();
  // Lets held requests look at their release condition again.
  void Wake();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kubefake
