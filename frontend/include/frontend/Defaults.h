#pragma once

#include <cstdint>

namespace frontend {

// Where the processing library keeps its state when neither STATE_DIR nor -D names a place.
inline constexpr const char *kDefaultStorePath = "/usr/share/tarnix/lumatrek";

// The JSON control port of a program that is given no port at all (no JSON, HTTP or HTTPS
// port), which could not be reached otherwise; webfront looks for it there by default.
inline constexpr std::uint16_t kDefaultJsonPort = 5010;

} // namespace frontend
