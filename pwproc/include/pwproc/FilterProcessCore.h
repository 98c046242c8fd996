#pragma once

#include "engine/InstanceFactory.h"
#include "engine/ProcessingInstance.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pwproc {

// The work of one graph cycle of the filter node, without PipeWire: it reconciles the
// quantum that the graph gives each cycle with the fixed chunk of the processing library.
//
// It makes a ProcessingInstance with the quantum as the chunk hint on the first cycle with a
// quantum and again whenever the quantum changes (the new instance exists before the old one
// is released), and keeps per channel an input and an output FIFO so that any quantum works
// with any chunk: between cycles the input FIFO holds fewer than P samples and both FIFOs
// together hold exactly P, so the output is the input delayed by exactly one chunk P. Without
// a usable instance the audio passes through unchanged and every new quantum retries.
//
// Threads: constructed on the main thread; Process runs on the real-time data thread only.
// In steady state (the quantum of the instance in use) Process takes no lock, makes no system
// call and does not allocate: the FIFOs get their room when an instance is made. Making and
// releasing an instance block that thread (the library's start-up, the join of the old update
// thread) and log through the console logger; the core's own lines go through the real-time
// logger. Instance() is for main once the callbacks have stopped.
class FilterProcessCore {
public:
  explicit FilterProcessCore(engine::InstanceFactory factory);

  // Real-time thread: one cycle of n frames per channel. A null input is silence; a null
  // output is not written (the FIFOs move all the same).
  void Process(std::uint32_t n, const float *inLeft, const float *inRight, float *outLeft,
               float *outRight) noexcept;

  // The quantum the current instance was made for; 0 before the first successful creation.
  std::uint32_t LastQuantum() const noexcept { return lastQuantum_; }
  const std::shared_ptr<engine::ProcessingInstance> &Instance() const noexcept { return instance_; }

private:
  void Recreate(std::uint32_t n) noexcept;
  bool MakeRoom(std::uint32_t chunk, std::uint32_t n) noexcept;
  void ProcessChunks(std::uint32_t n, const float *const in[2], float *const out[2]) noexcept;

  engine::InstanceFactory factory_;
  std::shared_ptr<engine::ProcessingInstance> instance_;
  // The library process of a usable instance, else null (pass-through).
  ProcessHandle process_ = nullptr;
  std::uint32_t chunk_ = 0;
  std::uint32_t lastQuantum_ = 0;
  std::array<std::vector<float>, 2> inputFifo_;
  std::array<std::vector<float>, 2> outputFifo_;
};

} // namespace pwproc
