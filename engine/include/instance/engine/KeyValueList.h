#pragma once

#include <string>
#include <utility>
#include <vector>

namespace engine {

// Ordered key=value pairs as the options give them (parameters, metadata); order matters,
// since the library applies them in turn and a later value of a key wins.
using KeyValueList = std::vector<std::pair<std::string, std::string>>;

} // namespace engine
