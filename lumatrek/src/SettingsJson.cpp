/*
 * Converts settings to and from a two-level JSON tree keyed by each spec's group and name. Reading
 * checks every leaf against its setting's range and keeps the prior value wherever a leaf is
 * missing or rejected.
 */
#include "SettingsJson.h"

#include <nlohmann/json.hpp>

namespace lumatrek::detail {

std::string SettingsToJson(const SettingValues &values) {
  nlohmann::json tree = nlohmann::json::object();
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    // operator[] creates the group object on first use, so both limiter settings land under one
    // "limiter" object.
    tree[kSettings[i].group][kSettings[i].name] = values.values[i];
  }
  return tree.dump(2) + "\n";
}

bool SettingsFromJson(std::string_view text, SettingValues &values,
                      std::vector<std::string> &warnings) {
  // The third argument turns off exceptions: malformed text yields a discarded value instead of
  // throwing.
  const nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) {
    return false;
  }
  for (const auto &[group, members] : tree.items()) {
    // A group that is not an object, e.g. "in": 5, gets one warning and none of its names are
    // looked up.
    if (!members.is_object()) {
      warnings.push_back("unknown entry " + group);
      continue;
    }
    for (const auto &[name, value] : members.items()) {
      const std::size_t index = FindSetting(group, name);
      const std::string path = group + "." + name;
      if (index == kSettingCount) {
        warnings.push_back("unknown entry " + path);
      } else if (!value.is_number() || !InRange(index, value.get<double>())) {
        warnings.push_back("bad value for " + path);
      } else {
        values.values[index] = value.get<double>();
      }
    }
  }
  return true;
}

} // namespace lumatrek::detail
