#pragma once

#include "plog/Record.h"
#include "plog/ReplayRecord.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace plog::detail {

// Bounded multi-producer multi-consumer queue of log records (a sequence number per
// cell). Producers and consumers each claim a position with one compare-and-swap on
// their own counter; a cell's contents pass from one side to the other only through its
// sequence (release store by the side that finishes with it, acquire load by the side
// that takes it). With p a position and s the cell's sequence:
//   s == p          the cell is free for the producer of p,
//   s == p + 1      it holds the record of p, ready for the consumer of p,
//   s == p + 1024   the consumer has released it for the producer of p + 1024.
// Positions wrap at 2^32; comparing through the signed difference keeps working across
// the wrap as long as no two sides are more than 2^31 apart, which 1024 cells guarantee.
class alignas(64) ReplayRing {
public:
  static constexpr std::uint32_t capacity = 1024;

  struct alignas(64) Cell {
    std::atomic<std::uint32_t> sequence{0};
    ReplayEntry entry;
  };

  constexpr ReplayRing() = default;

  // Main thread, before other threads use the ring. A second call changes nothing.
  void start();
  bool capturing() const noexcept { return capture_; }

  // Real-time safe: no lock, no system call, no unbounded loop. Allocates only while a
  // cell's strings grow to a text longer than any it held before. A full ring drops and
  // counts.
  void push(const Record &record) noexcept;

  // Moves the oldest waiting entry into out; false when nothing is waiting. No lock.
  [[nodiscard]] bool tryPop(ReplayEntry &out) noexcept;

  std::uint64_t dropCount() const noexcept { return dropCount_.load(std::memory_order_relaxed); }

private:
  // Cell strings up to this capacity stay in the cell when their text is taken out.
  static constexpr std::size_t keptCapacity = 1024;
  static constexpr std::size_t reservedMessage = 111; // a 128-byte heap chunk
  static void takeText(std::string &cellText, std::string &out) noexcept;

  // Written only by start(), before other threads exist, and read without synchronisation.
  bool capture_ = false;
  std::unique_ptr<Cell[]> cells_;
  std::uint32_t mask_ = 0;

  alignas(64) std::atomic<std::uint32_t> enqueuePos_{0};
  alignas(64) std::atomic<std::uint32_t> dequeuePos_{0};
  alignas(64) std::atomic<std::uint64_t> dropCount_{0};
};

// Each hot counter on a cache line of its own, apart from the cold fields.
static_assert(alignof(ReplayRing) == 64 && sizeof(ReplayRing) == 4 * 64);
static_assert(alignof(ReplayRing::Cell) == 64 && sizeof(ReplayRing::Cell) % 64 == 0);
// Real-time producers count their drops in 64 bits, which must not take a lock: ARMv7 has
// doubleword exclusive loads and stores for it.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The process-wide ring behind logger 1.
ReplayRing &replayRing() noexcept;

// DrainReplayRing, which also tells how many records it wrote.
std::size_t DrainReplayRingCounting() noexcept;

} // namespace plog::detail
