// One request as the web console's logic sees it (the socket-free ConsoleSite): method,
// path, headers and body from the input. Every answer has a valid status and the nosniff
// header, and nothing changes the settings without a session.

#include "ConsoleSite.h"
#include "LocalBackend.h"
#include "Process.h"

#include <cstdlib>
#include <string>

using namespace lumatrek::web;

namespace {

// Splits the input at NUL bytes into method, path, content type, content encoding, cookie
// and body.
std::string Field(std::string_view &rest) {
  const auto end = rest.find('\0');
  std::string field(rest.substr(0, end));
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ProcessHandle process = lumatrek_InitProcess3("", nullptr, 64);
  static auto login = std::make_shared<Authenticator>("admin", "fuzz-secret");
  static ConsoleSite site(std::make_unique<LocalBackend>(process), login, process);
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  WebRequest request;
  request.method = Field(rest);
  request.path = Field(rest);
  request.contentType = Field(rest);
  request.contentEncoding = Field(rest);
  request.cookie = Field(rest);
  request.body = std::string(rest.substr(0, ConsoleSite::kMaxBody + 16));
  request.peer = "192.0.2.1";
  const double before = process->core->Settings().values[0];
  const WebResponse response = site.Handle(request);
  bool nosniff = false;
  for (const auto &[name, value] : response.headers) {
    nosniff = nosniff || (name == "X-Content-Type-Options" && value == "nosniff");
  }
  if (response.status < 200 || response.status > 599 || !nosniff ||
      process->core->Settings().values[0] != before) {
    std::abort();
  }
  return 0;
}
