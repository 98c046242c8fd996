#pragma once

// Severities of the library's log lines, on the host's scale.
namespace lumatrek::detail {
inline constexpr int kNone = 0;
inline constexpr int kFatal = 1;
inline constexpr int kError = 2;
inline constexpr int kWarn = 3;
inline constexpr int kInfo = 4;
inline constexpr int kVerb = 5;
inline constexpr int kDebug = 10;
} // namespace lumatrek::detail
