/*
 * Reads environment text as a base-10 64-bit integer for narrowing.
 */
#include "cli/Numbers.h"

#include <cstdlib>

namespace cli {

std::int64_t ReadEnvironmentInteger(const char *text) {
  return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
}

} // namespace cli
