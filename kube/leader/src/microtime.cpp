/*
 * Converts between MicroTime and RFC 3339 text with std::chrono calendar types. Formatting splits
 * a value into whole days and the time within the day. Parsing reads fixed-position fields, an
 * optional fraction and a zone, then folds them back into microseconds since the epoch.
 */
#include "microtime.h"

#include <chrono>
#include <cstdio>

namespace kubeleader {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Floor division: times before 1970 round toward the earlier day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Example: -1 over one day's micros gives 0 with remainder -1, so the result is -1, the day
  // before 1970.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool Digits(std::string_view text, std::size_t at, std::size_t count, int &value) {
  // Fails when the field would run past the end, so callers need no length check first.
  if (at + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool Is(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

} // namespace

std::string formatMicroTime(MicroTime time) {
  const std::int64_t days = FloorDiv(time, kMicrosPerDay);
  // Never negative thanks to FloorDiv: -1 leaves 86399999999, printed as 23:59:59.999999 on
  // 1969-12-31.
  const std::int64_t inDay = time - days * kMicrosPerDay;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  const std::int64_t seconds = inDay / kMicrosPerSecond;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(seconds / 3600),
                int(seconds / 60 % 60), int(seconds % 60), int(inDay % kMicrosPerSecond));
  return text;
}

std::optional<MicroTime> ParseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || !Is(text, 4, '-') || !Digits(text, 5, 2, month) ||
      !Is(text, 7, '-') || !Digits(text, 8, 2, day) || !Is(text, 10, 'T') ||
      !Digits(text, 11, 2, hour) || !Is(text, 13, ':') || !Digits(text, 14, 2, minute) ||
      !Is(text, 16, ':') || !Digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                            std::chrono::day{unsigned(day)}};
  // year_month_day::ok rejects days such as February 30, and four digits already keep the year
  // within 0000 to 9999.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (Is(text, at, '.')) {
    ++at;
    const std::size_t first = at;
    int scale = 100000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Each digit weighs a tenth of the one before: ".5" gives 500000. From the seventh digit on
      // the weight is 0, so the fraction is cut, not rounded.
      micros += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) {
      return std::nullopt;
    }
  }
  std::int64_t offsetSeconds = 0;
  if (Is(text, at, 'Z')) {
    ++at;
  } else if (Is(text, at, '+') || Is(text, at, '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    int offsetHours = 0, offsetMinutes = 0;
    if (!Digits(text, at + 1, 2, offsetHours) || !Is(text, at + 3, ':') ||
        !Digits(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) {
    return std::nullopt;
  }
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00Z.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return seconds * kMicrosPerSecond + micros;
}

} // namespace kubeleader
