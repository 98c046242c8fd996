#include "engine/RtpEngine.h"
#include "engine/SampleRate.h"

#include <plog/Log.h>

#include <cstdlib>

namespace engine {

namespace {

constexpr std::int32_t kEngineRate = kSampleRate;
constexpr std::uint8_t kEngineChannels = 2;
// Largest payload sent: what fits an Ethernet frame with IP, UDP and RTP headers.
constexpr unsigned kMaxPayloadBytes = 1440;
// Big enough for any UDP datagram's payload.
constexpr std::size_t kSendBufferBytes = 65536;
constexpr double kDefaultAlertDelay = 0.05;

// Delay in seconds from ALERT_HANDLE_PACKET_DELAY_MS: its leading decimal number of
// milliseconds when that is 1 to 1000, else the default. Logs the outcome.
double ReadAlertDelay() {
  const char *value = std::getenv("ALERT_HANDLE_PACKET_DELAY_MS");
  if (value == nullptr || *value == '\0') {
    LOG_CONSOLE(plog::verbose5) << "Will alert if handling packet takes more than "
                                << kDefaultAlertDelay * 1000
                                << " ms (define ALERT_HANDLE_PACKET_DELAY_MS to change this)";
    return kDefaultAlertDelay;
  }
  const long long milliseconds = std::strtoll(value, nullptr, 10);
  const double delay =
      milliseconds >= 1 && milliseconds <= 1000 ? milliseconds * 0.001 : kDefaultAlertDelay;
  LOG_CONSOLE(plog::info) << "Will alert if handling packet takes more than " << delay * 1000
                          << " ms";
  return delay;
}

} // namespace

RtpEngine::RtpEngine(const InstanceFactory &factory, const PacketClock &clock,
                     TransportFactory transports)
    : AudioEngine(factory), clock_(clock), sendBuffer_(kSendBufferBytes) {
  receiveSession_.SetOwner(this);
  receiveSession_.SetTransportFactory(transports);
  sendSession_.SetTransportFactory(std::move(transports));
  alertDelay_ = ReadAlertDelay();
  RequestInstance(0);
  WaitInstance();
}

// The members go in reverse order: the send session before the receive session.
RtpEngine::~RtpEngine() = default;

int RtpEngine::Configure(std::uint32_t listenAddress, std::uint16_t sourcePort,
                         std::uint32_t destinationAddress, std::uint16_t destinationPort,
                         std::uint8_t channels, SampleFormat format, std::uint8_t payloadTypeIn,
                         std::uint8_t payloadTypeOut, std::int32_t sampleRate,
                         std::uint16_t framesPerPacket, std::uint32_t inputBindAddress,
                         std::uint32_t outputBindAddress) {
  RtpStreamConfig &c = config_;
  c.frameBytes = 0; // until the stream is accepted
  c.listenAddress = listenAddress;
  c.inputBindAddress = inputBindAddress;
  c.outputBindAddress = outputBindAddress;
  c.sourcePort = sourcePort;
  c.destinationAddress = destinationAddress;
  c.destinationPort = destinationPort;
  c.payloadTypeIn = payloadTypeIn;
  c.payloadTypeOut = payloadTypeOut != 0 ? payloadTypeOut : payloadTypeIn;
  c.framesPerPacket = framesPerPacket;

  // The static L16 types of RFC 3551 fix the format whatever was asked for: 10 is stereo and
  // runs (at the wrong rate, which is only logged); 11 is mono, which the engine cannot take.
  if (payloadTypeIn == 10 || payloadTypeIn == 11) {
    c.streamChannels = payloadTypeIn == 10 ? 2 : 1;
    c.sampleRate = 44100;
    c.sampleFormat = SAMPLE_FORMAT_S16_BE;
  } else {
    c.streamChannels = channels;
    c.sampleRate = sampleRate;
    c.sampleFormat = format;
  }
  if (c.streamChannels != kEngineChannels) {
    LOG_CONSOLE(plog::error) << "Nb Channels mismatch ! " << unsigned{c.streamChannels}
                             << ". Must be " << unsigned{kEngineChannels};
    return 1;
  }
  c.monoStream = false;
  if (c.sampleRate != kEngineRate) {
    LOG_CONSOLE(plog::error) << "Sample Rate mismatch ! " << c.sampleRate << ". Must be "
                             << kEngineRate;
    c.sampleRate = kEngineRate;
  }

  // Without a sample size the packet path could not count frames at all.
  const int bytesPerSample = BytesPerSample(c.sampleFormat);
  if (bytesPerSample == 0) {
    return 1;
  }
  c.frameBytes = static_cast<std::uint32_t>(bytesPerSample) * c.streamChannels;
  if (c.framesPerPacket != 0 &&
      unsigned{c.framesPerPacket} * c.streamChannels * bytesPerSample > kMaxPayloadBytes) {
    const auto truncated =
        static_cast<std::uint16_t>(kMaxPayloadBytes / c.streamChannels / bytesPerSample);
    LOG_CONSOLE(plog::warning) << "RTP frames too high (" << c.framesPerPacket << "). Truncated to "
                               << truncated;
    c.framesPerPacket = truncated;
  }
  return 0;
}

} // namespace engine
