/*
 * Reads the processing library's five format values and compares them with the front-ends' fixed
 * expectations, turning the first mismatch into an exception.
 */
#include "frontend/LibraryFormat.h"

#include "engine/SampleRate.h"
#include "lumatrek.h"

#include <stdexcept>

namespace frontend {

LibraryFormat ReadLibraryFormat() {
  return {lumatrek_GetSampleRate(), lumatrek_GetChunkSizeInFrames(), lumatrek_GetChannelCount(),
          lumatrek_GetAudioInputCount(), lumatrek_GetAudioOutputCount()};
}

void CheckLibraryFormat(const LibraryFormat &format) {
  struct Check {
    unsigned actual;
    unsigned expected;
    const char *error;
  };
  const Check checks[] = {
      {format.sampleRate, engine::kSampleRate, "Bad library sampling rate"},
      {format.chunkFrames, 64, "Bad library frame size"},
      {format.channels, 2, "Bad library channel count"},
      {format.inputs, 1, "Bad library input count"},
      {format.outputs, 1, "Bad library output count"},
  };
  // Checks run in table order and stop at the first mismatch: a library at a wrong rate and with
  // 128 frames reports only the sampling rate.
  for (const Check &check : checks) {
    if (check.actual != check.expected) {
      throw std::runtime_error(check.error);
    }
  }
}

} // namespace frontend
