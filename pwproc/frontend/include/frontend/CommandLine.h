#pragma once

#include "frontend/FrontendProgram.h"
#include "frontend/FrontendSettings.h"

#include <cli/SettingsIo.h>

#include <getopt.h>

#include <optional>
#include <span>

namespace frontend {

// The program's long options in table order, without the terminating zero entry: help,
// version, jsonport, store, state, onair, param, meta, storero, statero, http, https, name,
// session (only with FrontendProgram::sessionHelp) and verbose.
std::span<const option> LongOptions(const FrontendProgram &program);

// Reads STATE_DIR, PROC_PORT, HTTP_PORT, HTTPS_PORT and PROC_VERB, in this order, and
// collects the start-up texts. An unknown PROC_VERB is logged at WARN at once.
void ReadEnvironment(FrontendSettings &settings, const cli::SettingsIo &io = {});

// Applies the options in command-line order (getopt_long may permute argv). Empty when main
// goes on; otherwise the exit status: 0 after the help or the version, 1 after an option
// error (written to io.err after getopt_long's own diagnostic).
[[nodiscard]] std::optional<int> ReadOptions(int argc, char *argv[], const FrontendProgram &program,
                                             FrontendSettings &settings,
                                             const cli::SettingsIo &io = {});

// Defaults, then the environment, then the options.
[[nodiscard]] std::optional<int> LoadSettings(int argc, char *argv[],
                                              const FrontendProgram &program,
                                              FrontendSettings &settings,
                                              const cli::SettingsIo &io = {});

} // namespace frontend
