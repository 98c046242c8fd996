#pragma once

#include <functional>
#include <iostream>

namespace cli {

// Looks an environment variable up: null when it is absent.
using EnvLookup = std::function<const char *(const char *name)>;

// The process environment.
const char *ProcessEnvironment(const char *name);

// A variable that counts: present and not empty; null otherwise.
const char *NonEmptyVariable(const EnvLookup &env, const char *name);

// Where a program's settings stage reads the environment and writes help, version and option
// errors. Tests give their own; main takes the defaults.
struct SettingsIo {
  EnvLookup env = ProcessEnvironment;
  std::ostream *out = &std::cout;
  std::ostream *err = &std::cerr;
};

} // namespace cli
