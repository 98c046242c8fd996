#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kubeleader {

// Signed 64-bit nanoseconds, the unit of every timing setting.
using Duration = std::chrono::nanoseconds;

// Reads a duration text: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit out of "ns", "us" (also with a micro sign), "ms", "s", "m",
// "h" ("3s", "1m30s", "1.5h", ".5s"); "0" alone is zero. None for anything else, and for
// values beyond the signed 64-bit range.
std::optional<Duration> ParseDuration(std::string_view text);

} // namespace kubeleader
