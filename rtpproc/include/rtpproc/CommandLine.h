#pragma once

#include "rtpproc/ParseAddress.h"
#include "rtpproc/ProgramSettings.h"

#include <cli/SettingsIo.h>

#include <getopt.h>

#include <optional>
#include <span>
#include <string>

namespace rtpproc {

using cli::EnvLookup;
using cli::ProcessEnvironment;

// Where rtpproc's settings stage reads the environment, writes help, version and option errors
// (as every program's does), and looks host names up. Tests give their own; main takes the
// defaults.
struct SettingsIo : cli::SettingsIo {
  HostResolver resolve = SystemHostResolver;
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
