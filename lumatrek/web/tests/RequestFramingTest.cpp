// Framing that two readers of a request could take differently is refused.

#include "RequestFraming.h"

#include <gtest/gtest.h>

namespace lumatrek::web {
namespace {

TEST(RequestFraming, AmbiguousLengthsNamesHostsAndControlCharactersInThePathAreFaults) {
  // `version` defaults to HTTP/1.0, so only the Host cases need to name it. `fault` is true when
  // FramingFault must return a value.
  struct Case {
    const char *name;
    std::string target;
    HeaderList headers;
    bool fault;
    std::string version = "HTTP/1.0";
  };
  // Header names match regardless of case, so "content-length" conflicts with "Content-Length" and
  // "transfer-encoding" counts as chunked. A repeated equal length is accepted, but two differing
  // lengths are refused. A length together with chunked is refused in either order. Only a lone
  // "chunked" coding is accepted. In the path, only a complete two-hex-digit escape is decoded and
  // checked, so "%" and "%0" pass. The query is not checked. HTTP/1.1 requires a Host header in
  // any case of its name.
  const Case cases[] = {
      {"plain GET", "/health", {{"Host", "x"}}, false},
      {"body with a length", "/api/login", {{"Content-Length", "12"}}, false},
      {"chunked body", "/api/login", {{"Transfer-Encoding", "chunked"}}, false},
      {"chunked in capitals", "/api/login", {{"transfer-encoding", "Chunked"}}, false},
      {"the same length twice",
       "/api/login",
       {{"Content-Length", "5"}, {"Content-Length", "5"}},
       false},
      {"lengths that differ",
       "/api/login",
       {{"Content-Length", "5"}, {"content-length", "50"}},
       true},
      {"length and chunked",
       "/api/login",
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       true},
      {"chunked and length",
       "/api/login",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
       true},
      {"gzip transfer", "/api/login", {{"Transfer-Encoding", "gzip"}}, true},
      {"gzip then chunked", "/api/login", {{"Transfer-Encoding", "gzip, chunked"}}, true},
      {"two transfer headers",
       "/api/login",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       true},
      {"encoded NUL", "/health%00.html", {}, true},
      {"encoded line feed", "/he%0Aalth", {}, true},
      {"encoded DEL", "/health%7f", {}, true},
      {"raw tab", "/hea\tlth", {}, true},
      {"raw escape", std::string("/health\x1b"), {}, true},
      {"encoded space is fine", "/a%20b", {}, false},
      {"percent at the end", "/health%", {}, false},
      {"percent with one digit", "/health%0", {}, false},
      {"NUL in the query only", "/health?x=%00", {}, false},
      {"space before the colon",
       "/api/login",
       {{"Transfer-Encoding ", "chunked"}, {"Content-Length", "5"}},
       true},
      {"tab in a name", "/health", {{"X\tY", "1"}}, true},
      {"HTTP/1.1 without Host", "/health", {}, true, "HTTP/1.1"},
      {"HTTP/1.1 with Host", "/health", {{"host", "x"}}, false, "HTTP/1.1"},
      {"HTTP/1.0 needs none", "/health", {}, false, "HTTP/1.0"},
  };
  // Only whether a fault is reported is compared, not which one; `c.name` labels the case that
  // fails.
  for (const Case &c : cases) {
    EXPECT_EQ(FramingFault(c.version, c.target, c.headers).has_value(), c.fault) << c.name;
  }
}

} // namespace
} // namespace lumatrek::web
