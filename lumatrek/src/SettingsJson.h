#pragma once

// Settings as JSON text, the form of the state and on-air files: the settings tree without
// its read-only branches, e.g. {"in":{"gain":-3.0},"limiter":{"ceiling":-1.0,"release":50.0}}.
#include "Settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace lumatrek::detail {

std::string SettingsToJson(const SettingValues &values);

// Lays the settings found in text over values. False when the text is not a JSON object
// (the file is corrupt); unknown keys and bad values are skipped and described in warnings.
bool SettingsFromJson(std::string_view text, SettingValues &values,
                      std::vector<std::string> &warnings);

} // namespace lumatrek::detail
