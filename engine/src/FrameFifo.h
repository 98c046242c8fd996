#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine {

// A ring of interleaved stereo float frames. Used on the engine's owner thread only: no
// atomics, no locks, no allocation. Positions advance modulo the capacity; count is the
// number of frames held.
template <std::uint32_t Capacity> struct alignas(64) FrameRing {
  static constexpr std::uint32_t kCapacity = Capacity;

  float samples[Capacity * 2];
  std::uint32_t read;
  std::uint32_t write;
  std::uint32_t count;

  std::uint32_t Room() const noexcept { return Capacity - count; }

  // Stores n frames. When they do not all fit, the newest that fit are kept and the oldest
  // are skipped: the ring always holds the latest audio. Returns the number stored.
  std::uint32_t Put(const float *frames, std::uint32_t n) noexcept {
    if (n > Room()) {
      frames += std::size_t{2} * (n - Room());
      n = Room();
    }
    // A block that crosses the end of the storage goes in as two copies.
    const std::uint32_t first = std::min(n, Capacity - write);
    Copy(samples + std::size_t{2} * write, frames, first);
    Copy(samples, frames + std::size_t{2} * first, n - first);
    write = (write + n) % Capacity;
    count += n;
    return n;
  }

  // Takes the n oldest frames; n must not exceed count.
  void Take(float *frames, std::uint32_t n) noexcept {
    const std::uint32_t first = std::min(n, Capacity - read);
    Copy(frames, samples + std::size_t{2} * read, first);
    Copy(frames + std::size_t{2} * first, samples, n - first);
    read = (read + n) % Capacity;
    count -= n;
  }

private:
  static void Copy(float *to, const float *from, std::uint32_t frames) noexcept {
    if (frames != 0) {
      std::memcpy(to, from, std::size_t{frames} * 2 * sizeof(float));
    }
  }
};

// Everything the engine's FIFO path needs, in one zeroed block allocated once per engine:
// frames left over from earlier packets, processed frames waiting to be sent, and room to
// convert a whole output ring's worth of samples. Each part starts on its own cache line.
struct alignas(64) FrameFifo {
  static constexpr std::uint32_t kInputFrames = 256;
  static constexpr std::uint32_t kOutputFrames = 4096;

  FrameRing<kInputFrames> input;
  FrameRing<kOutputFrames> output;
  alignas(64) float scratch[kOutputFrames * 2];
};

static_assert(offsetof(FrameFifo, input) % 64 == 0);
static_assert(offsetof(FrameFifo, output) % 64 == 0);
static_assert(offsetof(FrameFifo, scratch) % 64 == 0);

} // namespace engine
