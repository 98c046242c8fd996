/*
 * Reads variables from the process environment and treats an empty value the same as an absent
 * one.
 */
#include "cli/SettingsIo.h"

#include <cstdlib>

namespace cli {

const char *ProcessEnvironment(const char *name) { return std::getenv(name); }

const char *NonEmptyVariable(const EnvLookup &env, const char *name) {
  const char *value = env(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

} // namespace cli
