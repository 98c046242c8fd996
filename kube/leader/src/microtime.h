#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kubeleader {

// A point in time: signed 64-bit microseconds since 1970-01-01T00:00:00Z. Calendar
// arithmetic instead of time_t, which has 32 bits on some targets and cannot hold the zero
// time below.
using MicroTime = std::int64_t;

// 0001-01-01T00:00:00.000000Z, the value of a time that was never set.
inline constexpr MicroTime kZeroTime = -62135596800LL * 1000000;

// UTC, six fraction digits: 2026-12-13T21:34:34.123456Z.
std::string formatMicroTime(MicroTime time);

// An RFC 3339 date-time with any fraction length after the seconds (cut to microseconds) and
// "Z" or a numeric offset; years 0000 to 9999.
std::optional<MicroTime> ParseRFC3339(std::string_view text);

} // namespace kubeleader
