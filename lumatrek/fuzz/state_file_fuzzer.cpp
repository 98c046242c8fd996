// The content of a state file: it is read or refused as corrupt, and whatever it holds, the
// settings it yields stay in their ranges and save back to a file that reads the same.

#include "SettingsJson.h"

#include <cstdlib>
#include <string_view>

using namespace lumatrek::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  SettingValues values;
  std::vector<std::string> warnings;
  if (!SettingsFromJson(text, values, warnings)) {
    return 0;
  }
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (!InRange(i, values.values[i])) {
      std::abort();
    }
  }
  SettingValues again;
  warnings.clear();
  if (!SettingsFromJson(SettingsToJson(values), again, warnings) || !(again == values) ||
      !warnings.empty()) {
    std::abort();
  }
  return 0;
}
