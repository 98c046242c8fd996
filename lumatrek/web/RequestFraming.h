#pragma once

// Framing rules a request's head must keep before the console reads anything of it. Where
// two parties could read one request's length or path differently (this server and a proxy
// in front of it), the request is refused rather than guessed at: that disagreement is
// what request smuggling is made of.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumatrek::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Why the request must be refused (400, connection closed), or nothing when it is sound.
// `version` is the protocol of the request line ("HTTP/1.1"), `target` the request target as
// sent (before any %-decoding), `headers` every header line in order, duplicates included.
std::optional<std::string> FramingFault(std::string_view version, std::string_view target,
                                        const HeaderList &headers);

} // namespace lumatrek::web
