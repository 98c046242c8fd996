/*
 * Runs getopt_long over the program's table. Each letter goes first to ApplyShared and, when that
 * declines it, to the program's applyOwn. Help and version end the loop at once with status 0. A
 * letter neither side knows is reported through optopt, and any result other than applied ends the
 * loop with 1. The statero letter is looked up in the table so that each program can place it
 * under a letter of its own.
 */
#include "frontend/ReadOptions.h"

#include "frontend/Version.h"

#include <cli/BuildShortOptions.h>
#include <cli/Numbers.h>
#include <cli/OptionErrors.h>

#include <cstring>
#include <string>

namespace frontend {
namespace {

using cli::OptionNumber;

// The letter under which the program lists statero.
int StateReadOnlyLetter(std::span<const option> table) {
  // The search goes by long name because the letter differs between programs; the result is 0 when
  // the table has no statero row.
  for (const option &row : table) {
    if (row.name != nullptr && std::strcmp(row.name, "statero") == 0) {
      return row.val;
    }
  }
  return 0;
}

// Applies a shared option to s; unknown for any other letter.
OptionResult ApplyShared(int letter, const char *argument, int stateReadOnly, SharedSettings &s,
                         std::ostream &err) {
  // This is tested before the switch because the letter is the program's choice and may be one the
  // switch does not hold, such as r.
  if (letter == stateReadOnly) {
    s.stateReadOnly = true;
    return OptionResult::applied;
  }
  switch (letter) {
  case 'j':
    s.jsonPort = OptionNumber<std::uint16_t>(argument);
    break;
  case 'D':
    s.storePath = argument;
    break;
  case 'N':
    s.stateFilename = argument;
    break;
  case 'O':
    s.stateOnAir = argument;
    break;
  case 'a':
    return cli::AddKeyValueOption('a', argument, s.parameters, err) ? OptionResult::applied
                                                                    : OptionResult::failed;
  case 'm':
    return cli::AddKeyValueOption('m', argument, s.metadata, err) ? OptionResult::applied
                                                                  : OptionResult::failed;
  case 'R':
    s.storageReadOnly = true;
    break;
  case 'w':
    // Read as unsigned, kept in the signed field: -1 comes out as -1.
    s.httpPort = static_cast<std::int32_t>(OptionNumber<std::uint32_t>(argument));
    break;
  case 's':
    s.httpsPort = static_cast<std::int32_t>(OptionNumber<std::uint32_t>(argument));
    break;
  case 'v':
    // Each -v raises the level by one, and the level stops at debug: further -v options change
    // nothing more.
    if (s.verbosity < plog::debug) {
      ++s.verbosity;
    }
    break;
  default:
    return OptionResult::unknown;
  }
  return OptionResult::applied;
}

} // namespace

std::optional<int> ReadOptions(int argc, char *argv[], const ProgramOptions &program,
                               SharedSettings &settings, const cli::SettingsIo &io) {
  const std::string shortOptions = cli::BuildShortOptions(program.table);
  const int stateReadOnly = StateReadOnlyLetter(program.table);

  // 0 makes glibc start over, so the stage can run more than once in one process.
  optind = 0;
  int letter = 0;
  while ((letter = getopt_long(argc, argv, shortOptions.c_str(), program.table.data(), nullptr)) !=
         -1) {
    if (letter == 'h') {
      program.printHelp(*io.out, argc > 0 ? argv[0] : "", io.env("PROC_VERB"));
      io.out->flush();
      return 0;
    }
    if (letter == 'V') {
      *io.out << VersionLine() << std::endl;
      return 0;
    }
    // Shared letters take precedence: a program letter equal to one of them never reaches
    // applyOwn.
    OptionResult result = ApplyShared(letter, optarg, stateReadOnly, settings, *io.err);
    if (result == OptionResult::unknown) {
      result = program.applyOwn(letter, optarg);
    }
    if (result == OptionResult::unknown) {
      cli::ReportUnknownOption(*io.err, optopt);
    }
    // Both failed and unknown end the stage; a failed option has already written its own error.
    if (result != OptionResult::applied) {
      return 1;
    }
  }
  return std::nullopt;
}

} // namespace frontend
