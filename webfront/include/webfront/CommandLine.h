#pragma once

#include "webfront/Settings.h"

#include <getopt.h>

#include <functional>
#include <iostream>
#include <optional>
#include <span>

namespace webfront {

// Looks an environment variable up: null when it is absent.
using EnvLookup = std::function<const char *(const char *name)>;

// The process environment.
const char *ProcessEnvironment(const char *name);

// Where the settings stage reads the environment and writes help, version and option
// errors. Tests give their own; main takes the defaults.
struct SettingsIo {
  EnvLookup env = ProcessEnvironment;
  std::ostream *out = &std::cout;
  std::ostream *err = &std::cerr;
};

// webfront's long options, in table order (without the terminating zero entry).
std::span<const option> LongOptions();

// Reads HTTP_PORT, HTTPS_PORT, PROC_PORT, PROC_IP and PROC_VERB in that order. An unusable
// value never stops the program: numbers fall back to 0, a refused PROC_VERB is logged and
// leaves the verbosity alone.
void ReadEnvironment(Settings &settings, const SettingsIo &io = {});

// Applies the options in command-line order (getopt_long may permute argv). Empty when main
// goes on; otherwise the exit status: 0 after help or version, 1 after an option error.
[[nodiscard]] std::optional<int> ReadOptions(int argc, char *argv[], Settings &settings,
                                             const SettingsIo &io = {});

} // namespace webfront
