#pragma once

#include "engine/AudioEngine.h"

#include <cstdint>

// Processes raw audio read from one descriptor and writes the result, and optionally one
// auxiliary output of the library, to others. rtpproc's raw mode runs it on standard input
// and output.
//
// Stream format: interleaved stereo frames of two 32-bit floats in the machine's byte order
// at 48000 Hz, one chunk of the instance's frames at a time. The auxiliary stream is the
// activated output's buffer as the library leaves it, floatsPerChunk floats per chunk.
//
// Threads: Run and everything else runs on the owner thread (rtpproc's main thread); the
// only thing shared is the quit flag, which a signal handler may set at any time. Run reads
// the library's one-chunk buffers directly; it uses none of the frame FIFOs.
class RawEngine final : public AudioEngine {
public:
  // Requests the first instance with the hint 0 (the configured frames per chunk, else 64)
  // and waits for it; logs ERROR "Failed to create instance" when there is none.
  explicit RawEngine(const InstanceFactory &factory);
  ~RawEngine() override;

  // Descriptors of the input, the main output and the auxiliary output; a negative output
  // descriptor is not written. Returns 0.
  int SetFds(int input, int output, int aux);
  // The activated auxiliary output's buffer and its floats per chunk.
  void SetAuxOutput(float *buffer, std::uint32_t floatsPerChunk);

  // Reads whole chunks until the input ends, a read fails or *quit is set; each chunk is
  // processed and written. A partly read last chunk is dropped. Returns -1 without an
  // instance, else 0. Blocks in read unless the input is non-blocking.
  int Run(QuitFlag *quit) override;

private:
  int inputFd_ = -1;
  int outputFd_ = -1;
  int auxFd_ = -1;
  float *auxBuffer_ = nullptr;
  std::uint32_t auxFloatsPerChunk_ = 0;
};
