/*
 * Looks settings up by group and name with a linear scan of kSettings, checks a value against a
 * setting's inclusive range, and turns text into a finite double.
 */
#include "Settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace lumatrek::detail {

std::size_t FindSetting(std::string_view group, std::string_view name) {
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (group == kSettings[i].group && name == kSettings[i].name) {
      return i;
    }
  }
  return kSettingCount;
}

// Splits at the first dot only, so "limiter.release" finds kLimiterRelease, "limiter.a.b" looks up
// the name "a.b", and text without a dot finds nothing.
std::size_t FindSetting(std::string_view dotted) {
  const auto dot = dotted.find('.');
  if (dot == std::string_view::npos) {
    return kSettingCount;
  }
  return FindSetting(dotted.substr(0, dot), dotted.substr(dot + 1));
}

bool InRange(std::size_t index, double value) {
  // The index test comes first, so an index of kSettingCount or more returns false without reading
  // kSettings.
  return index < kSettingCount && value >= kSettings[index].min && value <= kSettings[index].max;
}

bool ParseNumber(std::string_view text, double *value) {
  // Copied because strtod needs a NUL-terminated string, which a string_view need not be.
  const std::string copy(text);
  if (copy.empty()) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  // Rejects trailing text ("1.5x" leaves end short), overflow reported through ERANGE, and the
  // infinities or NaN that strtod also reads; *value is written only on success.
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v)) {
    return false;
  }
  *value = v;
  return true;
}

} // namespace lumatrek::detail
