#pragma once

#include "lumatrek.h"

#include <cstdint>
#include <optional>

namespace rtpproc {

// The network stream's sample format for a number of bytes per sample (-b,
// RTP_BYTES_PER_WORD): big-endian integers, 2 S16_BE, 3 S24_BE, 4 S32_BE; empty for any other
// count, where each caller has its own rule.
std::optional<SampleFormat> FormatForBytesPerSample(std::int64_t bytes);

} // namespace rtpproc
