/*
 * Maps a width of 2, 3 or 4 bytes to the signed big-endian format of that width; any other width
 * gives no format.
 */
#include "rtpproc/SampleFormatForBytes.h"

namespace rtpproc {

std::optional<SampleFormat> FormatForBytesPerSample(std::int64_t bytes) {
  switch (bytes) {
  case 2:
    return SAMPLE_FORMAT_S16_BE;
  case 3:
    return SAMPLE_FORMAT_S24_BE;
  case 4:
    return SAMPLE_FORMAT_S32_BE;
  default:
    return std::nullopt;
  }
}

} // namespace rtpproc
