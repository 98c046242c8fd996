#include "ReplayRing.h"

#include <utility>

namespace plog::detail {

void ReplayRing::start() {
  if (capture_) {
    return;
  }
  cells_ = std::make_unique<Cell[]>(capacity);
  mask_ = capacity - 1;
  for (std::uint32_t i = 0; i < capacity; ++i) {
    cells_[i].sequence.store(i, std::memory_order_relaxed);
    // Room for a usual message from the start, so that producers do not allocate even
    // while the ring is first filled.
    cells_[i].entry.message.reserve(reservedMessage);
  }
  enqueuePos_.store(0, std::memory_order_relaxed);
  dequeuePos_.store(0, std::memory_order_relaxed);
  dropCount_.store(0, std::memory_order_relaxed);
  capture_ = true;
}

void ReplayRing::push(const Record &record) noexcept {
  if (!capture_) {
    return;
  }
  std::uint32_t pos = enqueuePos_.load(std::memory_order_relaxed);
  Cell *cell = nullptr;
  for (;;) {
    cell = &cells_[pos & mask_];
    const std::uint32_t seq = cell->sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::int32_t>(seq - pos);
    if (diff == 0) {
      if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        break;
      }
    } else if (diff < 0) {
      // The cell still holds the record of pos - 1024: the ring is full.
      dropCount_.fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      pos = enqueuePos_.load(std::memory_order_relaxed);
    }
  }

  // The texts are copied straight into the cell's strings, whose capacity the consumer
  // leaves in place: once the cells have seen messages of the usual length, a producer
  // allocates nothing.
  ReplayEntry &entry = cell->entry;
  entry.time = record.getTime();
  entry.severity = record.getSeverity();
  entry.tid = record.getTid();
  entry.line = record.getLine();
  entry.file = record.getFile();
  try {
    entry.func.assign(record.getFunc());
    entry.message.assign(record.getMessage());
  } catch (...) {
    // Out of memory: the position is claimed and must be published, so the record goes
    // out without its texts rather than not at all.
    entry.func.clear();
    entry.message.clear();
  }
  cell->sequence.store(pos + 1, std::memory_order_release);
}

bool ReplayRing::tryPop(ReplayEntry &out) noexcept {
  if (!capture_) {
    return false;
  }
  std::uint32_t pos = dequeuePos_.load(std::memory_order_relaxed);
  Cell *cell = nullptr;
  for (;;) {
    cell = &cells_[pos & mask_];
    const std::uint32_t seq = cell->sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::int32_t>(seq - (pos + 1));
    if (diff == 0) {
      if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        break;
      }
    } else if (diff < 0) {
      return false;
    } else {
      pos = dequeuePos_.load(std::memory_order_relaxed);
    }
  }

  ReplayEntry &entry = cell->entry;
  out.time = entry.time;
  out.severity = entry.severity;
  out.tid = entry.tid;
  out.line = entry.line;
  out.file = entry.file;
  takeText(entry.func, out.func);
  takeText(entry.message, out.message);
  cell->sequence.store(pos + capacity, std::memory_order_release);
  return true;
}

void ReplayRing::takeText(std::string &cellText, std::string &out) noexcept {
  // Short texts are copied so that the cell keeps its capacity for the next producer
  // (out is reused by the caller, so this rarely allocates either); a long one is moved,
  // so that one long record does not pin its memory in the cell.
  if (cellText.capacity() <= keptCapacity) {
    try {
      out.assign(cellText);
      cellText.clear();
      return;
    } catch (...) {
    }
  }
  out = std::move(cellText);
  cellText.clear();
}

ReplayRing &replayRing() noexcept {
  // StartReplayCapture reaches this before it creates logger 1, so at exit logger 1 is
  // gone before the cells are released and late real-time statements find no logger.
  static constinit ReplayRing ring;
  return ring;
}

} // namespace plog::detail
