#pragma once

#include <cstdint>

namespace plog {

// One scale for the programs, the processing library and the leadership component;
// a smaller value is more severe.
using Severity = std::int32_t;

inline constexpr Severity none = 0;
inline constexpr Severity fatal = 1;
inline constexpr Severity error = 2;
inline constexpr Severity warning = 3;
inline constexpr Severity info = 4;
inline constexpr Severity verbose = 5;
inline constexpr Severity verbose2 = 6;
inline constexpr Severity verbose3 = 7;
inline constexpr Severity verbose4 = 8;
inline constexpr Severity verbose5 = 9;
inline constexpr Severity debug = 10;

// Printed name; "NONE" for every value outside 1 to 10.
const char *severityToString(Severity severity) noexcept;

} // namespace plog
