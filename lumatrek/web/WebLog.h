#pragma once

// The web console logs through the library's logger callback.

#include "Internal.h"

#include <string>

namespace lumatrek::web {

inline constexpr int kError = 2;
inline constexpr int kWarn = 3;
inline constexpr int kInfo = 4;
inline constexpr int kVerb = 5;

inline void Log(int severity, const std::string &text) { detail::LogLine(severity, text); }

} // namespace lumatrek::web
