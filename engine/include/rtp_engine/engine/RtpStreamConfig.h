#pragma once

#include <lumatrek.h>

#include <cstdint>

namespace engine {

// What RtpEngine::Configure settled about the stream and its addresses. IPv4 addresses are
// in host byte order; 0 means none unless said otherwise.
struct RtpStreamConfig {
  // Receive session's bind address; a group (224.0.0.0 and above) is also joined.
  std::uint32_t listenAddress = 0;
  // Interface of the receive session's multicast membership.
  std::uint32_t inputBindAddress = 0;
  // Interface of the send session's multicast traffic, and its bind address for a unicast
  // destination.
  std::uint32_t outputBindAddress = 0;
  // Receive port base: RTP on it, RTCP on the next one.
  std::uint16_t sourcePort = 0;
  // Where the send session sends; 0 = not configured.
  std::uint32_t destinationAddress = 0;
  // RTP port of the destination (RTCP on the next one); 0 = not configured.
  std::uint16_t destinationPort = 0;
  // Sample format of the stream in both directions.
  SampleFormat sampleFormat = SAMPLE_FORMAT_NONE;
  std::uint8_t payloadTypeIn = 0;
  std::uint8_t payloadTypeOut = 0;
  // Always 48000 once configured: the engine runs at the library's rate.
  std::int32_t sampleRate = 0;
  // Frames per outgoing packet; 0 = as many as the incoming packet carried.
  std::uint16_t framesPerPacket = 0;
  // Always 2 once configured.
  std::uint8_t streamChannels = 0;
  bool monoStream = false;
  // Bytes of one frame in the stream, all channels; 0 until Configure accepted the stream.
  std::uint32_t frameBytes = 0;
};

} // namespace engine
