#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// Parameters and metadata: pairs in command-line order; a key may repeat.
using KeyValue = std::pair<std::string, std::string>;
using KeyValueList = std::vector<KeyValue>;

// Splits at the first "=": the value may be empty and may hold further "=".
// Empty when the argument has no "=" at all.
std::optional<KeyValue> SplitKeyValue(std::string_view argument);

} // namespace cli
