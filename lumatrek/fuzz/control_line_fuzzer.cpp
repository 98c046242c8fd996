// One request line of the JSON control port: every line gets one JSON object back, and
// nothing it asks for can leave the settings out of their ranges.

#include "Internal.h"
#include "Process.h"
#include "ProcessCore.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ProcessHandle process = lumatrek_InitProcess3("", nullptr, 64);
  lumatrek::detail::ControlConnection connection(process);
  const std::string_view line(reinterpret_cast<const char *>(data), size);
  const auto answer = nlohmann::json::parse(connection.Handle(line), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    std::abort();
  }
  const lumatrek::detail::SettingValues values = process->core->Settings();
  for (std::size_t i = 0; i < lumatrek::detail::kSettingCount; ++i) {
    if (!lumatrek::detail::InRange(i, values.values[i])) {
      std::abort();
    }
  }
  return 0;
}
