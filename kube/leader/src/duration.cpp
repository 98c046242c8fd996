/*
 * Turns duration text into signed nanoseconds. It strips an optional sign, then reads one or more
 * parts, each a number with an optional fraction and a unit looked up in kUnits. Each part is
 * scaled and added to an unsigned total, which may not pass 2^63, and the sign is applied at the
 * end. Keeping the total as an unsigned magnitude lets the text reach the most negative value.
 */
#include "duration.h"

#include <cstdint>
#include <limits>

namespace kubeleader {
namespace {

// 2^63 is the magnitude of the most negative int64; a positive result must stay below it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// "µs" with the micro sign (U+00B5) and with the Greek small mu (U+03BC).
constexpr Unit kUnits[] = {
    {"ns", 1},       {"us", 1000},      {"\xc2\xb5s", 1000},       {"\xce\xbcs", 1000},
    {"ms", 1000000}, {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "-0" and "+0" also give zero.
  if (s == "0") {
    return Duration::zero();
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) {
      return std::nullopt;
    }
    // Whole part; it must stay within the range before the unit scales it.
    std::uint64_t whole = 0;
    const std::size_t before = s.size();
    while (!s.empty() && IsDigit(s.front())) {
      // Rejects before the multiply can wrap; a last digit that takes the value past 2^63 is
      // caught just below.
      if (whole > (kLimit - 1) / 10) {
        return std::nullopt;
      }
      whole = whole * 10 + static_cast<std::uint64_t>(s.front() - '0');
      if (whole > kLimit) {
        return std::nullopt;
      }
      s.remove_prefix(1);
    }
    const bool hasWhole = s.size() != before;
    // Fraction: digits beyond what 64 bits hold no longer change the value.
    std::uint64_t fraction = 0;
    double scale = 1.0;
    bool hasFraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      while (!s.empty() && IsDigit(s.front())) {
        hasFraction = true;
        if (!overflow) {
          // Once another digit could push the fraction past the int64 range, later digits are
          // skipped but still consumed.
          if (fraction > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            overflow = true;
          } else {
            fraction = fraction * 10 + static_cast<std::uint64_t>(s.front() - '0');
            scale *= 10;
          }
        }
        s.remove_prefix(1);
      }
    }
    if (!hasWhole && !hasFraction) {
      return std::nullopt;
    }
    std::size_t unitLength = 0;
    // The unit ends at the next '.' or digit, so "1m30s" reads "m" and then "30s".
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) {
      ++unitLength;
    }
    if (unitLength == 0) {
      return std::nullopt;
    }
    const std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit *unit = nullptr;
    for (const Unit &candidate : kUnits) {
      if (candidate.name == unitName) {
        unit = &candidate;
      }
    }
    if (unit == nullptr) {
      return std::nullopt;
    }
    if (whole > kLimit / unit->nanoseconds) {
      return std::nullopt;
    }
    std::uint64_t value = whole * unit->nanoseconds;
    if (fraction > 0) {
      // For "1.5s", fraction 5 and scale 10 give 1e9 + 5 * (1e9 / 10) = 1.5e9.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kLimit) {
        return std::nullopt;
      }
    }
    if (value > kLimit - total) {
      return std::nullopt;
    }
    total += value;
  }
  if (negative) {
    // -2^63 is the one value whose magnitude does not fit positively.
    return Duration(total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(total));
  }
  // A positive result must fit in int64, so at most 2^63 - 1.
  if (total > kLimit - 1) {
    return std::nullopt;
  }
  return Duration(static_cast<std::int64_t>(total));
}

} // namespace kubeleader
