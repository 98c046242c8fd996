#pragma once

#include <cstdint>
#include <sstream>
#include <type_traits>

namespace cli {

// The text read like strtoll with base 10 (leading blanks, sign, digits, the rest ignored, no
// digits = 0, beyond 64 bits the 64-bit limit).
std::int64_t ReadEnvironmentInteger(const char *text);

// Environment numbers: read in 64 bits, then cut to the field's width (modulo 2^bits), so
// RTP_SRC_PORT=70000 wraps to 4464. Reading in 64 bits rather than in a long makes a value
// beyond 2^31 cut the same way on 32-bit targets as on 64-bit ones.
template <class T> T EnvironmentNumber(const char *text) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  return static_cast<T>(ReadEnvironmentInteger(text));
}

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

} // namespace cli
