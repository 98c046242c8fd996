#pragma once

// The settings a process offers: their names in the settings tree, ranges and defaults.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lumatrek::detail {

struct SettingSpec {
  const char *group; // first level of the settings tree
  const char *name;  // second level
  double min;
  double max;
  double initial;
};

enum SettingIndex : std::size_t { kInGain, kLimiterCeiling, kLimiterRelease, kSettingCount };

// Input gain in dB, limiter ceiling in dBFS, limiter release time in milliseconds.
inline constexpr std::array<SettingSpec, kSettingCount> kSettings = {{
    {"in", "gain", -60.0, 24.0, 0.0},
    {"limiter", "ceiling", -30.0, 0.0, 0.0},
    {"limiter", "release", 1.0, 2000.0, 50.0},
}};

struct SettingValues {
  std::array<double, kSettingCount> values{kSettings[0].initial, kSettings[1].initial,
                                           kSettings[2].initial};
  bool operator==(const SettingValues &) const = default;
};

// New values for some settings; the others stay as they are.
using SettingUpdates = std::array<std::optional<double>, kSettingCount>;

// Index of the setting named "group.name", or kSettingCount.
std::size_t FindSetting(std::string_view group, std::string_view name);
std::size_t FindSetting(std::string_view dotted);

bool InRange(std::size_t index, double value);

// A whole decimal number (as strtod reads it, nothing after it); false for anything else.
bool ParseNumber(std::string_view text, double *value);

} // namespace lumatrek::detail
