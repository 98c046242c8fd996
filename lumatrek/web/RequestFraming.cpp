/*
 * Checks a request's head for framing faults that would let two readers disagree on where the
 * request ends or which path it names, and returns the first reason found, or nothing. The path is
 * scanned first for raw or %-encoded control characters. Then each header is checked in order for
 * names with blanks and for Host, Content-Length and Transfer-Encoding, and the combinations of
 * those three are judged after the scan.
 */
#include "RequestFraming.h"

#include <strings.h>

namespace lumatrek::web {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A control character in the path, sent as it is or %-encoded: "/health%00.html" would
// otherwise reach the routes as "/health".
bool PathHasControl(std::string_view target) {
  // Only the part before the first '?' is checked; with no '?' the whole target is.
  const std::string_view path = target.substr(0, target.find('?'));
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(path[i]))) {
      return true;
    }
    // Decodes one %XX and tests the resulting byte: "%0a" gives 10 and "%7F" gives 127, and both
    // are refused. A '%' with fewer than two characters after it is passed over.
    if (path[i] == '%' && i + 2 < path.size() && HexDigit(path[i + 1]) >= 0 &&
        HexDigit(path[i + 2]) >= 0 &&
        IsControl(static_cast<unsigned char>(HexDigit(path[i + 1]) * 16 + HexDigit(path[i + 2])))) {
      return true;
    }
  }
  return false;
}

// "Transfer-Encoding : chunked" is no Transfer-Encoding to this server, and the chunked body
// of one to a proxy that trims the name.
bool BadName(const std::string &name) {
  return name.empty() || name.find_first_of(" \t") != std::string::npos;
}

bool Named(const std::string &name, const char *wanted) {
  return strcasecmp(name.c_str(), wanted) == 0;
}

} // namespace

std::optional<std::string> FramingFault(std::string_view version, std::string_view target,
                                        const HeaderList &headers) {
  if (PathHasControl(target)) {
    return "control character in the path";
  }
  const std::string *length = nullptr;
  bool transferEncoding = false;
  bool host = false;
  for (const auto &[name, value] : headers) {
    if (BadName(name)) {
      return "white space in a header name";
    }
    if (Named(name, "Host")) {
      host = true;
    } else if (Named(name, "Content-Length")) {
      // Repeats pass only with byte-identical values, so "5" twice passes while "5" and "05" are
      // refused.
      if (length != nullptr && *length != value) {
        return "differing Content-Length headers";
      }
      length = &value;
    } else if (Named(name, "Transfer-Encoding")) {
      if (transferEncoding || strcasecmp(value.c_str(), "chunked") != 0) {
        return "Transfer-Encoding other than a single chunked";
      }
      transferEncoding = true;
    }
  }
  if (length != nullptr && transferEncoding) {
    return "both Content-Length and Transfer-Encoding";
  }
  if (!host && version == "HTTP/1.1") {
    return "Host header missing";
  }
  return std::nullopt;
}

} // namespace lumatrek::web
