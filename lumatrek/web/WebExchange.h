#pragma once

// One HTTP request and its answer as the console's logic sees them, apart from the HTTP
// library, so that the logic is tested without sockets.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumatrek::web {

struct WebRequest {
  std::string method; // "GET", "POST", ...; HEAD arrives as GET
  std::string path;   // without the query
  std::string body;
  std::string contentType;
  std::string contentEncoding; // the Content-Encoding header
  std::string cookie;          // the Cookie header
  std::string peer;            // remote address
  bool tls = false;
};

struct WebResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  // In place of `body`: text that lives as long as the program (the embedded page), sent
  // without a copy.
  std::string_view fixedBody;
  std::vector<std::pair<std::string, std::string>> headers;
};

} // namespace lumatrek::web
