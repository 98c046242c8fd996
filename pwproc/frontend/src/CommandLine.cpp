/*
 * Turns argv into FrontendSettings with getopt_long, using one constant option table; programs
 * without the session option get a copy with that entry filtered out at compile time. LoadSettings
 * layers the program's defaults, then the environment, then the options, so an option beats the
 * environment, which beats the default. The help and the version stop the stage at once, so
 * options after them are never applied.
 */
#include "frontend/CommandLine.h"

#include "frontend/Help.h"

#include <cli/BuildShortOptions.h>
#include <cli/KeyValue.h>
#include <cli/Numbers.h>
#include <cli/OptionErrors.h>

#include <array>
#include <string>

namespace frontend {
namespace {

using cli::OptionNumber;

// Every option in table order; the zero entry ends it for getopt_long.
constexpr std::array<option, 16> kOptionsWithSession = {{
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"jsonport", required_argument, nullptr, 'j'},
    {"store", required_argument, nullptr, 'D'},
    {"state", required_argument, nullptr, 'N'},
    {"onair", required_argument, nullptr, 'O'},
    {"param", required_argument, nullptr, 'a'},
    {"meta", required_argument, nullptr, 'm'},
    {"storero", no_argument, nullptr, 'R'},
    {"statero", no_argument, nullptr, 'r'},
    {"http", required_argument, nullptr, 'w'},
    {"https", required_argument, nullptr, 's'},
    {"name", required_argument, nullptr, 'C'},
    {"session", required_argument, nullptr, 'S'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
}};

// The same without the session option.
constexpr std::array<option, 15> WithoutSession() {
  // Of the 16 source entries, 15 pass the filter (14 options and the zero entry), filling the 15
  // slots exactly, so the copy keeps its terminator.
  std::array<option, 15> table{};
  std::size_t i = 0;
  for (const option &entry : kOptionsWithSession) {
    if (entry.val != 'S') {
      table[i++] = entry;
    }
  }
  return table;
}
constexpr std::array<option, 15> kOptions = WithoutSession();

} // namespace

std::span<const option> LongOptions(const FrontendProgram &program) {
  if (program.sessionHelp) {
    // size() - 1 keeps the zero entry out of the span, while it still lies just past the end, so
    // data() can go to getopt_long as is.
    return {kOptionsWithSession.data(), kOptionsWithSession.size() - 1};
  }
  return {kOptions.data(), kOptions.size() - 1};
}

std::optional<int> ReadOptions(int argc, char *argv[], const FrontendProgram &program,
                               FrontendSettings &settings, const cli::SettingsIo &io) {
  const std::span<const option> table = LongOptions(program);
  const std::string shortOptions = cli::BuildShortOptions(table);
  std::ostream &err = *io.err;
  FrontendSettings &s = settings;

  // 0 makes glibc start over, so the stage can run more than once in one process.
  optind = 0;
  int letter = 0;
  while ((letter = getopt_long(argc, argv, shortOptions.c_str(), table.data(), nullptr)) != -1) {
    switch (letter) {
    case 'h':
      // The help shows the settings as they stand at this point. With -w 8080 -h, the HTTP line
      // shows 8080; with -h -w 8080, it shows the earlier value. An argc of 0 gives an empty
      // program name.
      PrintHelp(*io.out, argc > 0 ? argv[0] : "", program, settings, io.env("PROC_VERB"));
      io.out->flush();
      return 0;
    case 'V':
      *io.out << VersionLine() << std::endl;
      return 0;
    case 'j':
      s.jsonPort = OptionNumber<std::uint16_t>(optarg);
      break;
    case 'D':
      s.storePath = optarg;
      break;
    case 'N':
      s.stateFilename = optarg;
      break;
    case 'O':
      s.stateOnAir = optarg;
      break;
    case 'a':
      // A malformed key=value ends the stage with status 1 after AddKeyValueOption has written to
      // err.
      if (!cli::AddKeyValueOption('a', optarg, s.parameters, err)) {
        return 1;
      }
      break;
    case 'm':
      if (!cli::AddKeyValueOption('m', optarg, s.metadata, err)) {
        return 1;
      }
      break;
    case 'R':
      s.storageReadOnly = true;
      break;
    case 'r':
      s.stateReadOnly = true;
      break;
    case 'w':
      s.httpPort = static_cast<std::int32_t>(OptionNumber<std::uint32_t>(optarg));
      break;
    case 's':
      s.httpsPort = static_cast<std::int32_t>(OptionNumber<std::uint32_t>(optarg));
      break;
    case 'C':
      s.clientName = optarg;
      break;
    case 'S':
      // Only in the table of programs that have the option.
      s.session = optarg;
      break;
    case 'v':
      // Each -v raises the level one step from the info default; further -v options stop at debug.
      if (s.verbosity < plog::debug) {
        ++s.verbosity;
      }
      break;
    // getopt_long returns '?' for an unknown option or a missing argument, after printing its own
    // diagnostic; optopt holds the short letter involved.
    default:
      cli::ReportUnknownOption(err, optopt);
      return 1;
    }
  }
  return std::nullopt;
}

std::optional<int> LoadSettings(int argc, char *argv[], const FrontendProgram &program,
                                FrontendSettings &settings, const cli::SettingsIo &io) {
  // Assigning the whole defaults first clears anything from an earlier run, startupMessages
  // included, so repeated calls do not pile up texts.
  settings = DefaultSettings(program);
  ReadEnvironment(settings, io);
  return ReadOptions(argc, argv, program, settings, io);
}

} // namespace frontend
