/*
 * Fills rtpproc's settings from the environment first and then from the command line, so an option
 * overwrites the variable it shares a field with. The option table joins rtpproc's stream and mode
 * rows with the shared rows. frontend::ReadOptions walks argv and passes letters to
 * ApplyOptionResult through the applyOwn callback. Addresses go through ParseAddress with the
 * resolver from SettingsIo, so tests can replace name lookup. LoadSettings returns an exit status
 * when a stage stops the program, and nothing when the program should go on.
 */
#include "rtpproc/CommandLine.h"

#include "frontend/ReadOptions.h"
#include "frontend/SharedOptions.h"
#include "plog/Log.h"
#include "rtpproc/Help.h"
#include "rtpproc/ParseAddress.h"
#include "rtpproc/SampleFormatForBytes.h"

#include <cli/Numbers.h>
#include <cli/OptionTable.h>

#include <sstream>

namespace rtpproc {
namespace {

using cli::Flag;
using cli::OptionNumber;
using cli::WithArgument;
using frontend::OptionResult;

// rtpproc's letter for the state read-only option; r is its raw mode.
constexpr char kStateReadOnly = 'S';

// Three groups joined in this order: the stream's rows, the shared rows built with 'S' for
// read-only state, then the mode rows. Each long name maps to the letter that ApplyOptionResult
// switches on.
constexpr auto kLongOptions = cli::JoinOptions(
    std::array{frontend::kVersionOption, frontend::kHelpOption, WithArgument("srcip", 'i'),
               WithArgument("srcport", 'p'), WithArgument("dstip", 'I'),
               WithArgument("dstport", 'P'), WithArgument("srcbind", 'B'),
               WithArgument("dstbind", 'G'), WithArgument("payload", 't'),
               WithArgument("format", 'F'), WithArgument("bytes", 'b'), WithArgument("frames", 'f'),
               WithArgument("channels", 'c')},
    frontend::SharedOptionRows(kStateReadOnly),
    std::array{Flag("raw", 'r'), WithArgument("duration", 'd'), WithArgument("test", 'T'),
               frontend::kVerboseOption, WithArgument("auxout", 'X')});

// Source and destination take a Livewire channel; the bind addresses do not.
OptionResult ReadAddressOption(char letter, const char *argument, std::uint32_t &address,
                               bool &livewire, bool livewireAllowed, StartupMessages &messages,
                               const HostResolver &resolve) {
  // With a null label ParseAddress appends and logs nothing, so the line below is the only report.
  // Because a bare number is tried as a Livewire channel before anything else, -B 1000 is read as
  // channel 1000 and refused here.
  if (ParseAddress(argument, address, livewire, nullptr, messages, resolve) != 0 ||
      (livewire && !livewireAllowed)) {
    LOG_CONSOLE(plog::error) << "Bad parameter -" << letter << " " << argument;
    return OptionResult::failed;
  }
  return OptionResult::applied;
}

OptionResult ReadFormatOption(const char *argument, SampleFormat &format) {
  // A return of 0 means the library does not know the name; on refusal the format keeps its
  // earlier value.
  const int code = lumatrek_GetFormatFromName(argument);
  if (code == 0) {
    LOG_CONSOLE(plog::error) << "Invalid Sample Format " << argument;
    return OptionResult::failed;
  }
  format = static_cast<SampleFormat>(code);
  return OptionResult::applied;
}

// The options that are rtpproc's own: the stream's and the modes.
OptionResult ApplyOptionResult(int letter, const char *argument, ProgramSettings &settings,
                               const HostResolver &resolve) {
  ProcessorSettings &p = settings.processor;
  StartupMessages &messages = settings.startupMessages;
  // Bind addresses have no Livewire field; this flag only lets ParseAddress report a channel so
  // that it can be refused.
  bool ignoredLivewire = false;
  switch (letter) {
  case 'i':
    return ReadAddressOption('i', argument, p.srcIp, p.srcLivewire, true, messages, resolve);
  case 'p':
    p.srcPort = OptionNumber<std::uint16_t>(argument);
    break;
  case 'I':
    return ReadAddressOption('I', argument, p.dstIp, p.dstLivewire, true, messages, resolve);
  case 'P':
    p.dstPort = OptionNumber<std::uint16_t>(argument);
    break;
  case 'B':
    return ReadAddressOption('B', argument, p.bindIp, ignoredLivewire, false, messages, resolve);
  case 'G':
    return ReadAddressOption('G', argument, p.outBindIp, ignoredLivewire, false, messages, resolve);
  case 't':
    // Read as a 32-bit number and then cut to its low 8 bits, so -t 300 stores 44 (300 - 256).
    p.payloadType = static_cast<std::uint8_t>(OptionNumber<std::int32_t>(argument));
    break;
  case 'F':
    return ReadFormatOption(argument, p.sampleFormat);
  case 'b':
    // Any other count leaves the format as it was.
    if (const auto format = FormatForBytesPerSample(OptionNumber<std::int32_t>(argument))) {
      p.sampleFormat = *format;
    }
    break;
  case 'f':
    p.framesPerPacket = OptionNumber<std::uint16_t>(argument);
    break;
  case 'c':
    // Also cut to 8 bits: -c 258 stores 2.
    p.channelCount = static_cast<std::uint8_t>(OptionNumber<std::uint32_t>(argument));
    break;
  case 'r':
    // -r and -T both set the mode, so whichever comes last on the line decides it. -d and -X are
    // stored in every mode.
    p.mode = ProcessorMode::raw;
    break;
  case 'd':
    p.durationSeconds = OptionNumber<std::int32_t>(argument);
    break;
  case 'T':
    p.testType = OptionNumber<std::int32_t>(argument);
    p.mode = ProcessorMode::test;
    break;
  case 'X': {
    // Only the first word names the output.
    std::istringstream words(argument);
    // Extracting from an argument made only of blanks leaves the string untouched, so it is
    // cleared first. Without this, an earlier -X name would survive. The request is marked even
    // when the name ends up empty.
    p.auxName.clear();
    words >> p.auxName;
    p.auxRequested = true;
    break;
  }
  default:
    // Any letter not handled in this switch reports unknown.
    return OptionResult::unknown;
  }
  return OptionResult::applied;
}

} // namespace

std::span<const option> LongOptions() { return cli::Rows(kLongOptions); }

std::optional<int> ReadOptions(int argc, char *argv[], ProgramSettings &settings,
                               const SettingsIo &io) {
  // The lambdas capture settings and io by reference and are used only within the ReadOptions call
  // below. Help prints the settings as they stand when it runs, which, through LoadSettings,
  // includes the environment values.
  const frontend::ProgramOptions options{
      .table = LongOptions(),
      .applyOwn =
          [&](int letter, const char *argument) {
            return ApplyOptionResult(letter, argument, settings, io.resolve);
          },
      .printHelp =
          [&](std::ostream &out, const char *invocationName, const char *procVerb) {
            PrintHelp(out, invocationName, settings, procVerb);
          },
  };
  return frontend::ReadOptions(argc, argv, options, settings.processor, io);
}

std::optional<int> LoadSettings(int argc, char *argv[], ProgramSettings &settings,
                                const SettingsIo &io) {
  // A status from the environment, such as 1 for a refused address, ends loading before any option
  // is read.
  if (std::optional<int> status = ReadEnvironment(settings, io)) {
    return status;
  }
  return ReadOptions(argc, argv, settings, io);
}

} // namespace rtpproc
