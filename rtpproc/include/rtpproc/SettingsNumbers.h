#pragma once

#include <sstream>
#include <type_traits>

namespace rtpproc {

// Environment numbers are read like strtol with base 10 (leading blanks, sign, digits,
// the rest ignored, no digits = 0); callers cut the result to their field's width, so
// RTP_SRC_PORT=70000 wraps to 4464.
long EnvironmentNumber(const char *text);

// Option numbers use formatted stream extraction into the field's own type: no number
// gives 0 and an out-of-range number saturates at the type's limit, so -p 70000 is 65535.
template <class T> T OptionNumber(const char *text) {
  // Extraction into a char type would read a character, not a number.
  static_assert(std::is_integral_v<T> && sizeof(T) > 1);
  std::istringstream in(text);
  T value{};
  in >> value;
  return value;
}

} // namespace rtpproc
