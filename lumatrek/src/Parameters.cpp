/*
 * Creates, fills and frees parameter sets for the C interface and looks values up in them. Each
 * lumatrek_SetParameter call appends a pair in call order, and FindParameter searches from the
 * end, so a repeated key keeps all its pairs but the last one wins.
 */
#include "Parameters.h"
#include "CApi.h"

#include "Internal.h"
#include "Severity.h"

#include <memory>

namespace lumatrek::detail {

const std::string *FindParameter(const lumatrek_Parameters &set, const std::string &key) {
  for (auto it = set.entries.rbegin(); it != set.entries.rend(); ++it) {
    if (it->first == key) {
      return &it->second;
    }
  }
  return nullptr;
}

} // namespace lumatrek::detail

using lumatrek::detail::Guarded;

extern "C" {

ParametersHandle lumatrek_NewParameters(void) {
  return Guarded<ParametersHandle>("lumatrek_NewParameters", nullptr, [&]() -> ParametersHandle {
    try {
      return std::make_unique<lumatrek_Parameters>().release();
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  });
}

void lumatrek_SetParameter(ParametersHandle set, const char *key, const char *value) {
  Guarded("lumatrek_SetParameter", [&] {
    if (set == nullptr) {
      return;
    }
    if (key == nullptr || *key == '\0') {
      lumatrek::detail::LogLine(lumatrek::detail::kWarn, "Parameter without a key ignored");
      return;
    }
    try {
      // A NULL value is stored as empty text.
      set->entries.emplace_back(key, value != nullptr ? value : "");
    } catch (const std::exception &) {
      lumatrek::detail::LogLine(lumatrek::detail::kError,
                                std::string("Out of memory storing parameter ") + key);
    }
  });
}

// The temporary unique_ptr deletes the set at once; a NULL handle deletes nothing.
void lumatrek_FreeParameters(ParametersHandle set) { std::unique_ptr<lumatrek_Parameters>{set}; }
}
