#include "rtpproc/CommandLine.h"

#include "plog/Log.h"
#include "rtpproc/Help.h"
#include "rtpproc/ParseAddress.h"
#include "rtpproc/SampleFormatForBytes.h"

#include <cli/BuildShortOptions.h>
#include <cli/KeyValue.h>
#include <cli/Numbers.h>
#include <cli/OptionErrors.h>

#include <sstream>

namespace rtpproc {
namespace {

using cli::OptionNumber;

// The zero entry ends the table for getopt_long.
const option kLongOptions[] = {
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {"srcip", required_argument, nullptr, 'i'},
    {"srcport", required_argument, nullptr, 'p'},
    {"dstip", required_argument, nullptr, 'I'},
    {"dstport", required_argument, nullptr, 'P'},
    {"srcbind", required_argument, nullptr, 'B'},
    {"dstbind", required_argument, nullptr, 'G'},
    {"payload", required_argument, nullptr, 't'},
    {"format", required_argument, nullptr, 'F'},
    {"bytes", required_argument, nullptr, 'b'},
    {"frames", required_argument, nullptr, 'f'},
    {"channels", required_argument, nullptr, 'c'},
    {"jsonport", required_argument, nullptr, 'j'},
    {"store", required_argument, nullptr, 'D'},
    {"state", required_argument, nullptr, 'N'},
    {"onair", required_argument, nullptr, 'O'},
    {"param", required_argument, nullptr, 'a'},
    {"meta", required_argument, nullptr, 'm'},
    {"storero", no_argument, nullptr, 'R'},
    {"statero", no_argument, nullptr, 'S'},
    {"http", required_argument, nullptr, 'w'},
    {"https", required_argument, nullptr, 's'},
    {"raw", no_argument, nullptr, 'r'},
    {"duration", required_argument, nullptr, 'd'},
    {"test", required_argument, nullptr, 'T'},
    {"verbose", no_argument, nullptr, 'v'},
    {"auxout", required_argument, nullptr, 'X'},
    {nullptr, 0, nullptr, 0},
};
constexpr std::size_t kOptionCount = std::size(kLongOptions) - 1;

enum class Step { next, fail };

Step ReadPair(char letter, const char *argument, KeyValueList &list, std::ostream &err) {
  return cli::AddKeyValueOption(letter, argument, list, err) ? Step::next : Step::fail;
}

// Source and destination take a Livewire channel; the bind addresses do not.
Step ReadAddressOption(char letter, const char *argument, std::uint32_t &address, bool &livewire,
                       bool livewireAllowed, StartupMessages &messages,
                       const HostResolver &resolve) {
  if (ParseAddress(argument, address, livewire, nullptr, messages, resolve) != 0 ||
      (livewire && !livewireAllowed)) {
    LOG_CONSOLE(plog::error) << "Bad parameter -" << letter << " " << argument;
    return Step::fail;
  }
  return Step::next;
}

Step ReadFormatOption(const char *argument, SampleFormat &format) {
  const int code = lumatrek_GetFormatFromName(argument);
  if (code == 0) {
    LOG_CONSOLE(plog::error) << "Invalid Sample Format " << argument;
    return Step::fail;
  }
  format = static_cast<SampleFormat>(code);
  return Step::next;
}

} // namespace

std::span<const option> LongOptions() { return {kLongOptions, kOptionCount}; }

std::optional<int> ReadOptions(int argc, char *argv[], ProgramSettings &settings,
                               const SettingsIo &io) {
  ProcessorSettings &p = settings.processor;
  StartupMessages &messages = settings.startupMessages;
  std::ostream &err = *io.err;
  const std::string shortOptions = cli::BuildShortOptions(LongOptions());
  bool ignoredLivewire = false;

  // 0 makes glibc start over, so the stage can run more than once in one process.
  optind = 0;
  int letter = 0;
  while ((letter = getopt_long(argc, argv, shortOptions.c_str(), kLongOptions, nullptr)) != -1) {
    Step step = Step::next;
    switch (letter) {
    case 'V':
      *io.out << VersionLine() << std::endl;
      return 0;
    case 'h':
      PrintHelp(*io.out, argc > 0 ? argv[0] : "", settings, io.env("PROC_VERB"));
      io.out->flush();
      return 0;
    case 'i':
      step = ReadAddressOption('i', optarg, p.srcIp, p.srcLivewire, true, messages, io.resolve);
      break;
    case 'p':
      p.srcPort = OptionNumber<std::uint16_t>(optarg);
      break;
    case 'I':
      step = ReadAddressOption('I', optarg, p.dstIp, p.dstLivewire, true, messages, io.resolve);
      break;
    case 'P':
      p.dstPort = OptionNumber<std::uint16_t>(optarg);
      break;
    case 'B':
      step = ReadAddressOption('B', optarg, p.bindIp, ignoredLivewire, false, messages, io.resolve);
      break;
    case 'G':
      step =
          ReadAddressOption('G', optarg, p.outBindIp, ignoredLivewire, false, messages, io.resolve);
      break;
    case 't':
      p.payloadType = static_cast<std::uint8_t>(OptionNumber<std::int32_t>(optarg));
      break;
    case 'F':
      step = ReadFormatOption(optarg, p.sampleFormat);
      break;
    case 'b':
      // Any other count leaves the format as it was.
      if (const auto format = FormatForBytesPerSample(OptionNumber<std::int32_t>(optarg))) {
        p.sampleFormat = *format;
      }
      break;
    case 'f':
      p.framesPerPacket = OptionNumber<std::uint16_t>(optarg);
      break;
    case 'c':
      p.channelCount = static_cast<std::uint8_t>(OptionNumber<std::uint32_t>(optarg));
      break;
    case 'j':
      p.jsonPort = OptionNumber<std::uint16_t>(optarg);
      break;
    case 'D':
      p.storePath = optarg;
      break;
    case 'N':
      p.stateFilename = optarg;
      break;
    case 'O':
      p.stateOnAir = optarg;
      break;
    case 'a':
      step = ReadPair('a', optarg, p.parameters, err);
      break;
    case 'm':
      step = ReadPair('m', optarg, p.metadata, err);
      break;
    case 'R':
      p.storageReadOnly = true;
      break;
    case 'S':
      p.stateReadOnly = true;
      break;
    case 'w':
      p.httpPort = static_cast<std::int32_t>(OptionNumber<std::uint32_t>(optarg));
      break;
    case 's':
      p.httpsPort = static_cast<std::int32_t>(OptionNumber<std::uint32_t>(optarg));
      break;
    case 'r':
      p.mode = ProcessorMode::raw;
      break;
    case 'd':
      p.durationSeconds = OptionNumber<std::int32_t>(optarg);
      break;
    case 'T':
      p.testType = OptionNumber<std::int32_t>(optarg);
      p.mode = ProcessorMode::test;
      break;
    case 'v':
      if (p.verbosity < plog::debug) {
        ++p.verbosity;
      }
      break;
    case 'X': {
      // Only the first word names the output.
      std::istringstream words(optarg);
      p.auxName.clear();
      words >> p.auxName;
      p.auxRequested = true;
      break;
    }
    default:
      cli::ReportUnknownOption(err, optopt);
      step = Step::fail;
      break;
    }
    if (step == Step::fail) {
      return 1;
    }
  }
  return std::nullopt;
}

std::optional<int> LoadSettings(int argc, char *argv[], ProgramSettings &settings,
                                const SettingsIo &io) {
  if (std::optional<int> status = ReadEnvironment(settings, io)) {
    return status;
  }
  return ReadOptions(argc, argv, settings, io);
}

} // namespace rtpproc
