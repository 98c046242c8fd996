#pragma once

#include "frontend/SharedSettings.h"

#include <cli/SettingsIo.h>

#include <getopt.h>

#include <functional>
#include <optional>
#include <ostream>
#include <span>

namespace frontend {

// What one option came to.
enum class OptionResult {
  applied,
  failed,  // its error is written or logged
  unknown, // not an option of the program's: an unknown letter, or one missing its argument
};

// A program's side of the option loop.
struct ProgramOptions {
  // The program's rows (help, version, verbose and the shared rows among its own), followed by
  // the zero row (cli::JoinOptions, cli::Rows).
  std::span<const option> table;
  // Applies an option that is not a shared one.
  std::function<OptionResult(int letter, const char *argument)> applyOwn;
  // Writes the help with the settings in force now; procVerb is PROC_VERB's raw text, or null
  // when the variable is not set.
  std::function<void(std::ostream &out, const char *invocationName, const char *procVerb)>
      printHelp;
};

// Applies the options in command-line order (getopt_long may permute argv): the shared ones
// to settings, the others through program.applyOwn. Empty when main goes on; otherwise the
// exit status: 0 after the help or the version (the options after them are not read), 1 after
// an error. An option the program does not know, or one missing its argument, gives
// " option X is unknown" on io.err, after getopt_long's own diagnostic; a key=value option
// without "=" gives " option X needs key=value format".
[[nodiscard]] std::optional<int> ReadOptions(int argc, char *argv[], const ProgramOptions &program,
                                             SharedSettings &settings, const cli::SettingsIo &io);

} // namespace frontend
