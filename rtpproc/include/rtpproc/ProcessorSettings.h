#pragma once

#include "lumatrek.h"
#include "plog/Severity.h"

#include <cli/KeyValue.h>

#include <cstdint>
#include <string>

namespace rtpproc {

inline constexpr const char *kDefaultStorePath = "/usr/share/tarnix/lumatrek";
// The library always runs at this rate on two channels.
inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;

enum class ProcessorMode { rtp, raw, test };

using cli::KeyValueList;

// rtpproc's settings: built-in defaults, overwritten by the environment, then by the
// options. IPv4 addresses are in network byte order; 0 means no address.
struct ProcessorSettings {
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
  std::uint16_t jsonPort = 0; // main turns 0 into 5010 when no web port is given either
  std::int32_t httpPort = 0;
  std::int32_t httpsPort = 0;
  plog::Severity verbosity = plog::info;
  std::string storePath = kDefaultStorePath;
  std::string stateFilename;
  std::string stateOnAir;
  bool storageReadOnly = false;
  bool stateReadOnly = false;
  KeyValueList parameters;
  KeyValueList metadata;
  ProcessorMode mode = ProcessorMode::rtp;
  std::int32_t testType = -1;
  std::int32_t durationSeconds = -1; // negative: not in file mode
  bool auxRequested = false;
  std::string auxName;
};

} // namespace rtpproc
