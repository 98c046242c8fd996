#pragma once

#include <string_view>

namespace kplog {

// The leadership component's severity: the system's scale (a smaller value is more
// severe), used from 0 to 9. Converts to and from int.
class Severity {
public:
  constexpr Severity(int value = 0) noexcept : value_(value) {}
  constexpr operator int() const noexcept { return value_; }

  // "None" ... "Verbose5"; "Unknown" outside 0 to 9. These names are the component's own;
  // the console log prints the system's names.
  std::string_view String() const noexcept;

private:
  int value_;
};

inline constexpr Severity None{0};
inline constexpr Severity Fatal{1};
inline constexpr Severity Error{2};
inline constexpr Severity Warning{3};
inline constexpr Severity Info{4};
inline constexpr Severity Verbose{5};
inline constexpr Severity Verbose2{6};
inline constexpr Severity Verbose3{7};
inline constexpr Severity Verbose4{8};
inline constexpr Severity Verbose5{9};

} // namespace kplog
