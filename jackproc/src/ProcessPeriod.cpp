#include "jackproc/ProcessPeriod.h"

#include "plog/Log.h"

#include <algorithm>

namespace jackproc {

void ProcessPeriod(ProcessHandle process, unsigned chunk, std::uint32_t frames,
                   const float *const in[2], float *const out[2],
                   ProcessChunk processChunk) noexcept {
  if (chunk == 0 || frames % chunk != 0) {
    // Once per period, as long as the period does not fit: the ring drops and counts what it
    // cannot hold, so a flood costs the real-time thread nothing more. Returning an error
    // instead would make JACK deactivate the client for good, silently.
    LOG_RT(plog::error) << "JACK bad number of frames " << frames << " (expect a multiple of "
                        << chunk << ")";
    for (int channel = 0; channel < 2; ++channel) {
      if (out[channel] != nullptr) {
        std::fill_n(out[channel], frames, 0.0f);
      }
    }
    return;
  }
  const float *input[2] = {in[0], in[1]};
  float *output[2] = {out[0], out[1]};
  for (std::uint32_t done = 0; done < frames; done += chunk) {
    processChunk(process, input, output);
    for (int channel = 0; channel < 2; ++channel) {
      input[channel] += chunk;
      output[channel] += chunk;
    }
  }
}

} // namespace jackproc
