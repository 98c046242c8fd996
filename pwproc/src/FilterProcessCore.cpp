#include "pwproc/FilterProcessCore.h"

#include "plog/Log.h"

#include <lumatrek.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace pwproc {

FilterProcessCore::FilterProcessCore(engine::InstanceFactory factory)
    : factory_(std::move(factory)) {}

void FilterProcessCore::Process(std::uint32_t n, const float *inLeft, const float *inRight,
                                float *outLeft, float *outRight) noexcept {
  if (n != lastQuantum_) {
    Recreate(n);
  }
  const float *const in[2] = {inLeft, inRight};
  float *const out[2] = {outLeft, outRight};
  if (process_ != nullptr) {
    ProcessChunks(n, in, out);
    return;
  }
  for (int c = 0; c < 2; ++c) {
    if (out[c] == nullptr) {
      continue;
    }
    if (in[c] != nullptr) {
      std::memmove(out[c], in[c], std::size_t{n} * sizeof(float));
    } else {
      std::fill_n(out[c], n, 0.0f);
    }
  }
}

void FilterProcessCore::Recreate(std::uint32_t n) noexcept {
  LOG_RT(plog::info) << "Process frames = " << n;
  std::shared_ptr<engine::ProcessingInstance> created;
  try {
    created = factory_(n);
  } catch (...) {
    // A parameter set the library could not allocate, or a thread that could not start:
    // the same as a failed creation, and nothing may leave a real-time callback.
    created.reset();
  }
  // The new instance is in place before the old one goes: its teardown (web server stop,
  // update-thread join) runs here, on this thread, once the replacement exists.
  std::swap(instance_, created);
  process_ = nullptr;
  created.reset();

  const ProcessHandle process = instance_ ? instance_->Process() : nullptr;
  if (process == nullptr) {
    LOG_RT(plog::warning) << "Invalid instance";
    return;
  }
  LOG_RT(plog::verbose5) << "Instance OK, creating buffers";
  const std::uint32_t chunk = lumatrek_GetProcessChunkFrames(process);
  if (chunk == 0 || !MakeRoom(chunk, n)) {
    // Without room the cycle cannot run without allocating: pass through and retry.
    instance_.reset();
    LOG_RT(plog::warning) << "Invalid instance";
    return;
  }
  lastQuantum_ = n;
  chunk_ = chunk;
  process_ = process;
}

// Both FIFOs of a channel peak within a cycle at P + n samples (input: fewer than P left
// over plus n; output: P less what the input held, plus one chunk per full chunk of input),
// so that much room keeps every later cycle free of allocations. The input not yet processed
// is dropped; the output keeps the first P samples it holds, so the held output continues
// into the new instance's, padded with silence (all silence after the first creation).
bool FilterProcessCore::MakeRoom(std::uint32_t chunk, std::uint32_t n) noexcept {
  try {
    const std::size_t room = std::size_t{chunk} + n;
    for (int c = 0; c < 2; ++c) {
      inputFifo_[c].clear();
      inputFifo_[c].reserve(room);
      outputFifo_[c].reserve(room);
      outputFifo_[c].resize(chunk, 0.0f);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void FilterProcessCore::ProcessChunks(std::uint32_t n, const float *const in[2],
                                      float *const out[2]) noexcept {
  const std::size_t p = chunk_;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> &fifo = inputFifo_[c];
    if (in[c] != nullptr) {
      fifo.insert(fifo.end(), in[c], in[c] + n);
    } else {
      fifo.resize(fifo.size() + n, 0.0f);
    }
  }
  const std::size_t available = inputFifo_[0].size();
  std::size_t offset = 0;
  for (; offset + p <= available; offset += p) {
    const float *const chunkIn[2] = {inputFifo_[0].data() + offset, inputFifo_[1].data() + offset};
    for (std::vector<float> &fifo : outputFifo_) {
      fifo.resize(fifo.size() + p, 0.0f);
    }
    float *const chunkOut[2] = {outputFifo_[0].data() + outputFifo_[0].size() - p,
                                outputFifo_[1].data() + outputFifo_[1].size() - p};
    lumatrek_ProcessAudio_Planar(process_, chunkIn, chunkOut);
  }
  for (std::vector<float> &fifo : inputFifo_) {
    fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  for (int c = 0; c < 2; ++c) {
    std::vector<float> &fifo = outputFifo_[c];
    // The invariant keeps at least n samples here; the bound only guards the copy.
    const std::size_t held = std::min<std::size_t>(n, fifo.size());
    if (out[c] != nullptr) {
      std::copy_n(fifo.begin(), held, out[c]);
      std::fill(out[c] + held, out[c] + n, 0.0f);
    }
    fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(held));
  }
}

} // namespace pwproc
