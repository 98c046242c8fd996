#pragma once

#include "rtpproc/ProgramSettings.h"

#include <getopt.h>

#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>

namespace rtpproc {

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

// rtpproc's long options, in table order (without the terminating zero entry).
std::span<const option> LongOptions();

// The results below are empty when main goes on, and hold the exit status when the
// process must end now (0 after help or version, 1 after an error).

// Reads the environment variables in their fixed order into settings.
[[nodiscard]] std::optional<int> ReadEnvironment(ProgramSettings &settings,
                                                 const SettingsIo &io = {});

// Applies the options in command-line order. getopt_long may permute argv.
[[nodiscard]] std::optional<int> ReadOptions(int argc, char *argv[], ProgramSettings &settings,
                                             const SettingsIo &io = {});

// The whole stage: the environment, then the options.
[[nodiscard]] std::optional<int> LoadSettings(int argc, char *argv[], ProgramSettings &settings,
                                              const SettingsIo &io = {});

} // namespace rtpproc
