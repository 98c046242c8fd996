#pragma once

#include "frontend/SharedSettings.h"
#include "lumatrek.h"

#include <cli/KeyValue.h>

#include <cstdint>
#include <string>

namespace rtpproc {

// The library runs on two channels (and at engine::kSampleRate).
inline constexpr int kChannels = 2;

enum class ProcessorMode { rtp, raw, test };

using cli::KeyValueList;

// rtpproc's settings: the shared ones (storage, ports, verbosity, state files, parameters,
// metadata) and the stream's, from built-in defaults, overwritten by the environment, then by
// the options. IPv4 addresses are in network byte order; 0 means no address.
struct ProcessorSettings : frontend::SharedSettings {
  std::uint32_t srcIp = 0;
  bool srcLivewire = false;
  std::uint16_t srcPort = 5000;
  std::uint32_t dstIp = 0;
  bool dstLivewire = false;
  std::uint16_t dstPort = 5004;
  std::uint32_t bindIp = 0;
  std::uint32_t outBindIp = 0;
  std::uint8_t payloadType = 96;
  SampleFormat sampleFormat = SAMPLE_FORMAT_S16_BE;
  std::uint16_t framesPerPacket = 0; // 0: send packets as large as the received ones
  std::uint8_t channelCount = 2;
  ProcessorMode mode = ProcessorMode::rtp;
  std::int32_t testType = -1;
  std::int32_t durationSeconds = -1; // negative: not in file mode
  bool auxRequested = false;
  std::string auxName;
};

} // namespace rtpproc
