/*
 * Fills a front-end's settings in three steps: the program's defaults, then the shared environment
 * with its start-up texts, then ReadOptions over one of two option tables, chosen by whether the
 * program has a session option. Letters C and S reach the applyOwn lambda only after ApplyShared
 * declines them. The help lambda reads the same settings the options are changing.
 */
#include "frontend/FrontendCommandLine.h"

#include "frontend/FrontendHelp.h"
#include "frontend/ReadOptions.h"
#include "frontend/SharedEnvironment.h"
#include "frontend/SharedOptions.h"

namespace frontend {
namespace {

using cli::WithArgument;

// The state read-only option's letter in the front-ends.
constexpr char kStateReadOnly = 'r';

// These are the rows of kOptions plus the session row right after name; statero sits under r in
// both.
constexpr auto kOptionsWithSession =
    cli::JoinOptions(std::array{kHelpOption, kVersionOption}, SharedOptionRows(kStateReadOnly),
                     std::array{WithArgument("name", 'C'), WithArgument("session", 'S')},
                     std::array{kVerboseOption});
constexpr auto kOptions =
    cli::JoinOptions(std::array{kHelpOption, kVersionOption}, SharedOptionRows(kStateReadOnly),
                     std::array{WithArgument("name", 'C')}, std::array{kVerboseOption});

} // namespace

FrontendSettings DefaultSettings(const FrontendProgram &program) {
  FrontendSettings settings;
  settings.clientName = program.defaultClientName;
  return settings;
}

std::span<const option> LongOptions(const FrontendProgram &program) {
  return program.sessionHelp ? cli::Rows(kOptionsWithSession) : cli::Rows(kOptions);
}

std::optional<int> LoadSettings(int argc, char *argv[], const FrontendProgram &program,
                                FrontendSettings &settings, const cli::SettingsIo &io) {
  // Assigning fresh defaults drops any earlier options and start-up texts, so a repeated call
  // starts clean.
  settings = DefaultSettings(program);
  // The environment is read first so that an option given as well wins: PROC_PORT=6000 with -j
  // 7000 leaves 7000.
  ReadSharedEnvironment(settings, settings.startupMessages, io.env);
  const ProgramOptions options{
      .table = LongOptions(program),
      .applyOwn =
          [&settings](int letter, const char *argument) {
            switch (letter) {
            case 'C':
              settings.clientName = argument;
              return OptionResult::applied;
            case 'S':
              // Only in the table of programs that have the option.
              settings.session = argument;
              return OptionResult::applied;
            default:
              return OptionResult::unknown;
            }
          },
      .printHelp =
          [&](std::ostream &out, const char *invocationName, const char *procVerb) {
            // Settings is captured by reference, so -C foo -h shows foo as the current client
            // name.
            PrintHelp(out, invocationName, program, settings, procVerb);
          },
  };
  return ReadOptions(argc, argv, options, settings, io);
}

} // namespace frontend
