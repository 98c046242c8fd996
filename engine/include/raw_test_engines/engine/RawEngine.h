#pragma once

#include "engine/AudioEngine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// Processes raw audio read from one descriptor and writes the result, and optionally one
// auxiliary output of the library, to others. rtpproc's raw mode runs it on standard input
// and output.
//
// Stream format: interleaved stereo frames of two 32-bit floats in the machine's byte order
// at 48000 Hz, one chunk of the instance's frames at a time. The auxiliary stream is the
// activated output's buffer as the library leaves it, floatsPerChunk floats per chunk.
//
// Cost: a read takes as many chunks as the input offers, up to a batch of about 64 KiB, and
// each output gets the batch's processed chunks in as few writes as it allows, so a byte
// stream costs a few system calls per batch rather than per chunk. Descriptors that show the
// size of each call (datagram and sequenced-packet sockets, packet-mode pipes) still get one
// chunk per call; a blocking pipe gets pieces of PIPE_BUF bytes, which never block once poll
// found room.
//
// Waiting: input and output are waited for with poll, a second at most at a time, so that a
// quit is seen within a second wherever it comes from, and a non-blocking descriptor costs
// nothing while it has nothing. A full output is waited for; an output that fails otherwise
// (closed, full disk, not writable) ends the run after one ERROR line. Writes to a pipe
// without a reader fail with EPIPE only where SIGPIPE is ignored (rtpproc ignores it).
//
// Threads: Run and everything else runs on the owner thread (rtpproc's main thread); the
// only thing shared is the quit flag, which a signal handler or another thread may set at any
// time. Each chunk is processed in the library's one-chunk buffers; the engine uses none of
// the frame FIFOs.
class RawEngine final : public AudioEngine {
public:
  // Requests the first instance with the hint 0 (the configured frames per chunk, else 64)
  // and waits for it; logs ERROR "Failed to create instance" when there is none. Allocates
  // the input and output batches for the instance's chunk.
  explicit RawEngine(const InstanceFactory &factory);
  ~RawEngine() override;

  // Descriptors of the input, the main output and the auxiliary output; a negative output
  // descriptor is not written. Returns 0.
  [[nodiscard]] int SetFds(int input, int output, int aux);
  // The activated auxiliary output's buffer and its floats per chunk; allocates its batch.
  void SetAuxOutput(float *buffer, std::uint32_t floatsPerChunk);

  // Reads whole chunks until the input ends, a read or a write fails or *quit is set; each
  // chunk is processed and written. A partly read last chunk is dropped. 0 at the end of the
  // input or on a quit; -1 without an instance, and after one ERROR line when the input
  // cannot be read or an output fails.
  [[nodiscard]] int Run(QuitFlag *quit) override;

private:
  // An output descriptor and how it is written (see the class comment).
  struct Output {
    int fd = -1;
    bool chunkPerCall = false;
    bool socket = false;
    bool pipeBufferPieces = false;
    static Output For(int fd) noexcept;
  };
  enum class WriteResult { Written, Quit, Failed };
  static WriteResult WriteChunks(const Output &output, const unsigned char *data,
                                 std::size_t chunkBytes, std::size_t count,
                                 const QuitFlag &quit) noexcept;

  int inputFd_ = -1;
  Output outputFd_;
  Output auxFd_;
  float *auxBuffer_ = nullptr;
  std::uint32_t auxFloatsPerChunk_ = 0;
  // The input keeps one chunk per call (see the class comment).
  bool inputChunkPerCall_ = false;

  std::size_t chunkBytes_ = 0;
  std::size_t batchChunks_ = 0;
  std::vector<unsigned char> input_;  // read batch, an incomplete chunk kept at its front
  std::vector<unsigned char> output_; // processed chunks of one batch
  std::vector<unsigned char> aux_;    // auxiliary floats of one batch
};

} // namespace engine
