/*
 * Maps a severity to its name by table index, giving "Unknown" for any value outside 0 to 9.
 */
#include "kplog/severity.h"

namespace kplog {

std::string_view Severity::String() const noexcept {
  static constexpr std::string_view names[] = {"None",     "Fatal",   "Error",    "Warning",
                                               "Info",     "Verbose", "Verbose2", "Verbose3",
                                               "Verbose4", "Verbose5"};
  // Checking the range first keeps the index within the ten names.
  if (value_ < 0 || value_ > 9) {
    return "Unknown";
  }
  return names[value_];
}

} // namespace kplog
