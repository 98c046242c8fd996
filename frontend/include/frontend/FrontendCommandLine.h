#pragma once

#include "frontend/FrontendProgram.h"
#include "frontend/FrontendSettings.h"

#include <cli/SettingsIo.h>

#include <getopt.h>

#include <optional>
#include <span>

namespace frontend {

// The program's long options in table order, without the terminating zero entry: help,
// version, jsonport, store, state, onair, param, meta, storero, statero (r), http, https, name,
// session (only with FrontendProgram::sessionHelp) and verbose.
std::span<const option> LongOptions(const FrontendProgram &program);

// Defaults, then the shared variables (a front-end has none of its own), then the options.
// Empty when main goes on; otherwise the exit status: 0 after the help or the version, 1 after
// an option error.
[[nodiscard]] std::optional<int> LoadSettings(int argc, char *argv[],
                                              const FrontendProgram &program,
                                              FrontendSettings &settings,
                                              const cli::SettingsIo &io = {});

} // namespace frontend
