/*
 * Splits a key=value argument at its first equals sign into an owned pair, or gives no pair when
 * there is none.
 */
#include "cli/KeyValue.h"

namespace cli {

std::optional<KeyValue> SplitKeyValue(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  return KeyValue{std::string(argument.substr(0, equals)),
                  std::string(argument.substr(equals + 1))};
}

} // namespace cli
