#pragma once

#include "rtpproc/ProcessorSettings.h"

#include <cstdint>

namespace rtpproc {

inline constexpr std::uint16_t kLivewirePort = 5004;
inline constexpr std::uint8_t kLivewirePayloadType = 96;
inline constexpr SampleFormat kLivewireSampleFormat = SAMPLE_FORMAT_S24_BE;

// Forces the fixed properties of a Livewire stream onto the settings (RTP mode only),
// logging each change at VERB. Returns the payload type to send with, 0 = the received one.
std::uint8_t ApplyLivewireRules(ProcessorSettings &settings);

} // namespace rtpproc
