#include "webfront/CommandLine.h"

#include "plog/Log.h"
#include "webfront/Help.h"
#include "webfront/OptionText.h"

#include <cli/BuildShortOptions.h>
#include <cli/Numbers.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace webfront {
namespace {

// The zero entry ends the table for getopt_long.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"ip", required_argument, nullptr, 'i'},
    {"port", required_argument, nullptr, 'p'},
    {"http", required_argument, nullptr, 'w'},
    {"https", required_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"param", required_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};
constexpr std::size_t kOptionCount = std::size(kLongOptions) - 1;

// Five texts, one to five letters: PROC_VERB cannot reach DEBUG here, unlike -v.
std::optional<plog::Severity> VerbosityOf(const char *text) {
  static const char *const kAccepted[] = {"-v", "-vv", "-vvv", "-vvvv", "-vvvvv"};
  for (std::size_t i = 0; i < std::size(kAccepted); ++i) {
    if (std::strcmp(text, kAccepted[i]) == 0) {
      return plog::info + 1 + static_cast<plog::Severity>(i);
    }
  }
  return std::nullopt;
}

} // namespace

const char *ProcessEnvironment(const char *name) { return std::getenv(name); }

std::span<const option> LongOptions() { return {kLongOptions, kOptionCount}; }

void ReadEnvironment(Settings &settings, const SettingsIo &io) {
  // Ports and address count whenever present: an empty HTTP_PORT turns HTTP off.
  if (const char *value = io.env("HTTP_PORT")) {
    settings.httpPort = cli::EnvironmentNumber<std::uint32_t>(value);
  }
  if (const char *value = io.env("HTTPS_PORT")) {
    settings.httpsPort = cli::EnvironmentNumber<std::uint32_t>(value);
  }
  if (const char *value = io.env("PROC_PORT")) {
    settings.processingPort = cli::EnvironmentNumber<std::uint32_t>(value);
  }
  if (const char *value = io.env("PROC_IP")) {
    settings.processingAddress = value;
  }
  if (const char *value = io.env("PROC_VERB"); value != nullptr && value[0] != '\0') {
    if (const std::optional<plog::Severity> verbosity = VerbosityOf(value)) {
      settings.verbosity = *verbosity;
    } else {
      LOG_CONSOLE(plog::warning) << "ENV PROC_VERB unknown " << value;
    }
  }
}

std::optional<int> ReadOptions(int argc, char *argv[], Settings &settings, const SettingsIo &io) {
  std::ostream &err = *io.err;
  const std::string shortOptions = cli::BuildShortOptions(LongOptions());

  // 0 makes glibc start over, so the stage can run more than once in one process.
  optind = 0;
  int letter = 0;
  while ((letter = getopt_long(argc, argv, shortOptions.c_str(), kLongOptions, nullptr)) != -1) {
    switch (letter) {
    case 'h':
      PrintHelp(*io.out, argc > 0 ? argv[0] : "", settings, io.env("PROC_VERB"));
      io.out->flush();
      return 0;
    case 'V':
      *io.out << VersionLine() << std::endl;
      return 0;
    case 'i':
      ReadAddressOption(optarg, settings.processingAddress);
      break;
    case 'p':
      ReadPortOption(optarg, settings.processingPort);
      break;
    case 'w':
      ReadPortOption(optarg, settings.httpPort);
      break;
    case 's':
      ReadPortOption(optarg, settings.httpsPort);
      break;
    case 'v':
      if (settings.verbosity < plog::debug) {
        ++settings.verbosity;
      }
      break;
    case 'a':
      if (std::optional<cli::KeyValue> pair = cli::SplitKeyValue(optarg)) {
        settings.parameters.push_back(std::move(*pair));
        break;
      }
      err << " option " << static_cast<char>(letter) << " needs key=value format" << std::endl;
      return 1;
    default:
      // getopt_long has printed its own diagnostic. An unknown long option reports no
      // character, and a zero byte would only garble the line.
      err << " option ";
      if (optopt != 0) {
        err << static_cast<char>(optopt);
      }
      err << " is unknown" << std::endl;
      return 1;
    }
  }
  return std::nullopt;
}

} // namespace webfront
