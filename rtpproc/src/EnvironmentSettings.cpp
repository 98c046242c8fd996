/*
 * Reads the environment variables into the stream, shared and election settings, in a fixed order.
 * Each variable that is present and not empty overwrites the default and appends a line to the
 * startup messages, which main logs later. Only a refused address or an unknown sample format
 * stops reading and returns status 1; numbers are never refused, only cut to their field's width.
 * The election's text, flag and seconds variables are each read by one loop over a table of member
 * pointers.
 */
#include "rtpproc/CommandLine.h"

#include "frontend/SharedEnvironment.h"
#include "plog/Log.h"
#include "rtpproc/ParseAddress.h"
#include "rtpproc/SampleFormatForBytes.h"

#include <cli/Numbers.h>
#include <cli/SettingsIo.h>

#include <cstdlib>
#include <cstring>

namespace rtpproc {
namespace {

// "Set" means present and not empty.
const char *SetValue(const EnvLookup &env, const char *name) {
  return cli::NonEmptyVariable(env, name);
}

// Exactly "0", "no" or "false" turn a flag off; any other text, in any case, turns it on.
bool EnvironmentFlag(const char *text) {
  // strcmp is case-sensitive, so "No", "FALSE" or "off" all turn the flag on.
  return std::strcmp(text, "0") != 0 && std::strcmp(text, "no") != 0 &&
         std::strcmp(text, "false") != 0;
}

// An environment number cut to the field's width; returns the text, or null when unset.
template <class T> const char *ReadNumber(const EnvLookup &env, const char *name, T &field) {
  const char *text = SetValue(env, name);
  if (text != nullptr) {
    // The raw text is returned so callers can put what the user wrote into the message, next to or
    // instead of the stored value.
    field = cli::EnvironmentNumber<T>(text);
  }
  return text;
}

// Bind addresses must be real addresses: a Livewire channel is refused without a line.
bool ReadBindAddress(const char *text, std::uint32_t &address, const char *label,
                     StartupMessages &messages, const HostResolver &resolve) {
  bool livewire = false;
  // A Livewire channel counts as accepted by ParseAddress, so its description is appended but no
  // ERROR line is logged. The caller still returns 1.
  return ParseAddress(text, address, livewire, label, messages, resolve) == 0 && !livewire;
}

} // namespace

std::optional<int> ReadEnvironment(ProgramSettings &settings, const SettingsIo &io) {
  ProcessorSettings &p = settings.processor;
  ElectionSettings &e = settings.election;
  StartupMessages &messages = settings.startupMessages;
  const EnvLookup &env = io.env;
  const char *v = nullptr;

  // Reading stops at the first refused address, so no later variable is read and options are never
  // applied.
  if ((v = SetValue(env, "RTP_SRC_IP")) != nullptr &&
      ParseAddress(v, p.srcIp, p.srcLivewire, "ENV RTP source", messages, io.resolve) != 0) {
    return 1;
  }
  if ((v = SetValue(env, "RTP_BIND_IP")) != nullptr &&
      !ReadBindAddress(v, p.bindIp, "ENV RTP bind IP", messages, io.resolve)) {
    return 1;
  }
  if ((v = SetValue(env, "RTP_OUT_BIND_IP")) != nullptr &&
      !ReadBindAddress(v, p.outBindIp, "ENV RTP out bind IP", messages, io.resolve)) {
    return 1;
  }
  if ((v = ReadNumber(env, "RTP_SRC_PORT", p.srcPort)) != nullptr) {
    // The message shows the text as given, not the port stored after cutting to 16 bits.
    messages.push_back(std::string("ENV RTP source port ") + v);
  }
  if ((v = SetValue(env, "RTP_DEST_IP")) != nullptr &&
      ParseAddress(v, p.dstIp, p.dstLivewire, "ENV RTP dest", messages, io.resolve) != 0) {
    return 1;
  }
  if ((v = ReadNumber(env, "RTP_DEST_PORT", p.dstPort)) != nullptr) {
    messages.push_back(std::string("ENV RTP dest port ") + v);
  }
  if ((v = ReadNumber(env, "RTP_PAYLOAD", p.payloadType)) != nullptr) {
    messages.push_back(std::string("ENV RTP payload ") + v);
  }
  if ((v = SetValue(env, "RTP_BYTES_PER_WORD")) != nullptr) {
    // Any other count, 2 included, gives 16 bits.
    p.sampleFormat = FormatForBytesPerSample(cli::EnvironmentNumber<std::int64_t>(v))
                         .value_or(SAMPLE_FORMAT_S16_BE);
    messages.push_back(std::string("ENV RTP bytes per word ") + v);
  }
  if ((v = SetValue(env, "RTP_SAMPLE_FORMAT")) != nullptr) {
    // The message is appended before the check, so a refused name still appears among the startup
    // messages.
    messages.push_back(std::string("ENV RTP sample format ") + v);
    const int format = lumatrek_GetFormatFromName(v);
    if (format == 0) {
      LOG_CONSOLE(plog::error) << "Invalid Sample Format " << v;
      return 1;
    }
    p.sampleFormat = static_cast<SampleFormat>(format);
  }
  if ((v = ReadNumber(env, "RTP_FRAMES", p.framesPerPacket)) != nullptr) {
    // Both the text and the stored value are shown, since the stored value is cut to the field's
    // width. to_string receives an integer, so the 8-bit channel count prints as a number.
    messages.push_back(std::string("ENV RTP frames ") + v + " -> " +
                       std::to_string(p.framesPerPacket));
  }
  if ((v = ReadNumber(env, "RTP_CHANNELS", p.channelCount)) != nullptr) {
    messages.push_back(std::string("ENV RTP channels ") + v + " -> " +
                       std::to_string(p.channelCount));
  }
  // STATE_DIR, PROC_PORT, HTTP_PORT, HTTPS_PORT, PROC_VERB.
  frontend::ReadSharedEnvironment(p, messages, env);

  struct TextVariable {
    const char *name;
    std::string ElectionSettings::*field;
  };
  // The texts are copied unchecked; the three durations are only tested later, when the election
  // is set up.
  static const TextVariable texts[] = {
      {"LEADERELECTION_LEASENAME", &ElectionSettings::leaseName},
      {"LEADERELECTION_NAMESPACE", &ElectionSettings::leaseNamespace},
      {"LEADERELECTION_IFACE_IP", &ElectionSettings::interfaceName},
      {"LEADERELECTION_LEASEDURATION", &ElectionSettings::leaseDuration},
      {"LEADERELECTION_RENEWDEADLINE", &ElectionSettings::renewDeadline},
      {"LEADERELECTION_RETRYPERIOD", &ElectionSettings::retryPeriod},
  };
  for (const TextVariable &text : texts) {
    if ((v = SetValue(env, text.name)) != nullptr) {
      e.*text.field = v;
      messages.push_back(std::string("ENV ") + text.name + " " + v);
    }
  }

  struct FlagVariable {
    const char *name;
    bool ElectionSettings::*field;
  };
  static const FlagVariable flags[] = {
      {"LEADERELECTION_WAITFORCREATE", &ElectionSettings::waitForCreate},
      {"LEADERELECTION_VERBOSE", &ElectionSettings::verbose},
  };
  for (const FlagVariable &flag : flags) {
    if ((v = SetValue(env, flag.name)) != nullptr) {
      e.*flag.field = EnvironmentFlag(v);
      // The message shows the flag as interpreted, so "no" is logged as false.
      messages.push_back(std::string("ENV ") + flag.name + " " +
                         (e.*flag.field ? "true" : "false"));
    }
  }

  struct SecondsVariable {
    const char *name;
    std::int32_t ElectionSettings::*field;
  };
  static const SecondsVariable seconds[] = {
      {"LEADERELECTION_WAITONSTART_SEC", &ElectionSettings::waitOnStartSec},
      {"LEADERELECTION_WAITONQUIT_SEC", &ElectionSettings::waitOnQuitSec},
  };
  for (const SecondsVariable &wait : seconds) {
    // A negative number of seconds is kept as given; the election steps treat only a positive
    // value as a wait.
    if (ReadNumber(env, wait.name, e.*wait.field) != nullptr) {
      messages.push_back(std::string("ENV ") + wait.name + " " + std::to_string(e.*wait.field) +
                         " seconds");
    }
  }
  // No status: the caller goes on to read the options.
  return std::nullopt;
}

} // namespace rtpproc
