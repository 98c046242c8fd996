#pragma once

#include "rtpproc/ProcessorSettings.h"

#include <cstdint>

namespace rtpproc {

// Logs at VERB what the RTP mode will use: addresses and ports that are set, the sample
// format, the payload types (outputPayloadType 0 = sent as received), the frames per packet
// when set, and the sample rate.
void LogRtpSummary(const ProcessorSettings &settings, std::uint8_t outputPayloadType);

} // namespace rtpproc
