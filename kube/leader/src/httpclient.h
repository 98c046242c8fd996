#pragma once

#include "context.h"
#include "error.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kubeleader {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// An HTTPS client for one election: one connection kept open between requests (HTTP/1.1),
// the given CA certificates as its only roots, TLS 1.2 at least, no proxy whatever the
// environment says, no signals. Used by one thread at a time.
class HttpClient {
public:
  // caPem: the CA file's content. Throws std::runtime_error when libcurl cannot be set up.
  explicit HttpClient(std::string caPem);
  ~HttpClient();
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // Sends one request; ctx bounds it: when ctx ends, the request is aborted at once and its
  // error returned. headers are complete "Name: value" lines.
  Error Send(const ContextPtr &ctx, const std::string &method, const std::string &url,
             const std::vector<std::string> &headers, const std::optional<std::string> &body,
             HttpResponse &response);

  // The largest answer body kept; a longer one fails the request.
  static constexpr std::size_t kMaxBody = 1 << 20;

private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string caPem_;
};

} // namespace kubeleader
