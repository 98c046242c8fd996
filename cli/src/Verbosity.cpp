/*
 * Maps exact -v strings to verbosities by their position in a fixed table, so -vv at index 1 gives
 * 6.
 */
#include "cli/Verbosity.h"

#include <cstring>

namespace cli {

std::optional<int> VerbosityFromText(const char *text) {
  static const char *const levels[] = {"-v", "-vv", "-vvv", "-vvvv", "-vvvvv", "-vvvvvv"};
  for (int i = 0; i < 6; ++i) {
    if (std::strcmp(text, levels[i]) == 0) {
      return 5 + i;
    }
  }
  return std::nullopt;
}

} // namespace cli
