#include "ArrivalWatch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace transport::impl {

namespace {
// One watch and, at Stop, its cancellation: two submissions at most are ever in flight. The
// completion ring gets twice as many entries; a fuller ring only makes the kernel end the
// watch, which MayHaveData then starts again.
constexpr unsigned kEntries = 2;
constexpr unsigned long long kWatch = 1;
constexpr unsigned long long kRemove = 2;

int Enter(int ringFd, unsigned toSubmit, unsigned minComplete, unsigned flags) noexcept {
  return static_cast<int>(
      syscall(__NR_io_uring_enter, ringFd, toSubmit, minComplete, flags, nullptr, 0));
}

unsigned Load(unsigned *p, std::memory_order order) noexcept {
  return std::atomic_ref<unsigned>(*p).load(order);
}
void Store(unsigned *p, unsigned value, std::memory_order order) noexcept {
  std::atomic_ref<unsigned>(*p).store(value, order);
}
} // namespace

ArrivalWatch::~ArrivalWatch() { Stop(); }

bool ArrivalWatch::Start(int fd) {
  Stop();
  io_uring_params params{};
  // Completions are posted when this thread next enters the kernel instead of interrupting
  // it; the TASKRUN flag in the shared memory says that some are waiting.
  params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  ringFd_ = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &params));
  if (ringFd_ < 0) {
    ringFd_ = -1;
    return false;
  }
  if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0 ||
      (params.features & IORING_FEAT_NODROP) == 0) {
    Stop();
    return false;
  }
  // Populated now, so that looking at the ring never faults a page in.
  ringSize_ = std::max(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                       params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  void *ring = mmap(nullptr, ringSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ringFd_,
                    IORING_OFF_SQ_RING);
  sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
  void *sqes = mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ringFd_,
                    IORING_OFF_SQES);
  ring_ = ring == MAP_FAILED ? nullptr : ring;
  sqes_ = sqes == MAP_FAILED ? nullptr : static_cast<io_uring_sqe *>(sqes);
  if (ring_ == nullptr || sqes_ == nullptr) {
    Stop();
    return false;
  }
  auto *base = static_cast<char *>(ring_);
  sqTail_ = reinterpret_cast<unsigned *>(base + params.sq_off.tail);
  sqMask_ = reinterpret_cast<unsigned *>(base + params.sq_off.ring_mask);
  sqArray_ = reinterpret_cast<unsigned *>(base + params.sq_off.array);
  sqFlags_ = reinterpret_cast<unsigned *>(base + params.sq_off.flags);
  cqHead_ = reinterpret_cast<unsigned *>(base + params.cq_off.head);
  cqTail_ = reinterpret_cast<unsigned *>(base + params.cq_off.tail);
  cqMask_ = reinterpret_cast<unsigned *>(base + params.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe *>(base + params.cq_off.cqes);
  fd_ = fd;
  if (!Submit(IORING_OP_POLL_ADD, kWatch)) {
    Stop();
    return false;
  }
  armed_ = true;
  active_ = true;
  mayHaveData_ = true; // what arrived before the watch began
  return true;
}

bool ArrivalWatch::Submit(unsigned char opcode, unsigned long long userData) noexcept {
  const unsigned tail = Load(sqTail_, std::memory_order_relaxed);
  const unsigned index = tail & *sqMask_;
  io_uring_sqe &sqe = sqes_[index];
  sqe = io_uring_sqe{};
  sqe.opcode = opcode;
  sqe.user_data = userData;
  if (opcode == IORING_OP_POLL_ADD) {
    uint32_t events = POLLIN;
    if constexpr (std::endian::native == std::endian::big) {
      events = (events << 16) | (events >> 16); // the kernel reads this word half-swapped
    }
    sqe.fd = fd_;
    sqe.poll32_events = events;
    sqe.len = IORING_POLL_ADD_MULTI; // one completion per arrival, until removed
  } else {
    sqe.fd = -1;
    sqe.addr = kWatch; // the request to remove
  }
  sqArray_[index] = index;
  Store(sqTail_, tail + 1, std::memory_order_release);
  return Enter(ringFd_, 1, 0, 0) == 1;
}

void ArrivalWatch::Reap() noexcept {
  unsigned head = Load(cqHead_, std::memory_order_relaxed);
  const unsigned tail = Load(cqTail_, std::memory_order_acquire);
  for (; head != tail; ++head) {
    const io_uring_cqe &cqe = cqes_[head & *cqMask_];
    if (cqe.user_data == kWatch) {
      // An arrival, or an error: either way a read finds out what there is.
      mayHaveData_ = true;
      if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        armed_ = false;
      }
    } else if (cqe.user_data == kRemove) {
      removed_ = true;
    }
  }
  Store(cqHead_, head, std::memory_order_release);
}

bool ArrivalWatch::MayHaveData() noexcept {
  if (!active_) {
    return true;
  }
  const unsigned flags = Load(sqFlags_, std::memory_order_acquire);
  if ((flags & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0) {
    Enter(ringFd_, 0, 0, IORING_ENTER_GETEVENTS); // completions wait for us to collect them
    // Still waiting: they belong to the thread that started the watch, which is not this
    // one and has not entered the kernel since. Whatever they say, a read finds out.
    if ((Load(sqFlags_, std::memory_order_acquire) & IORING_SQ_TASKRUN) != 0) {
      mayHaveData_ = true;
    }
  }
  Reap();
  if (!armed_) {
    // The kernel ended the watch. Arrivals since then are unknown: read, and watch again;
    // without a watch every Poll reads.
    mayHaveData_ = true;
    armed_ = Submit(IORING_OP_POLL_ADD, kWatch);
    active_ = armed_;
  }
  return mayHaveData_;
}

void ArrivalWatch::Stop() {
  if (ringFd_ >= 0 && armed_ && sqes_ != nullptr) {
    // The poll holds the socket until it completes; closing the ring alone would let go of
    // it only later, from a kernel worker, and the socket's port would stay bound until then.
    removed_ = false;
    if (Submit(IORING_OP_POLL_REMOVE, kRemove)) {
      Reap();
      while (armed_ || !removed_) {
        if (Enter(ringFd_, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) {
          break;
        }
        Reap();
      }
    }
  }
  if (sqes_ != nullptr) {
    munmap(sqes_, sqesSize_);
  }
  if (ring_ != nullptr) {
    munmap(ring_, ringSize_);
  }
  if (ringFd_ >= 0) {
    close(ringFd_);
  }
  ringFd_ = fd_ = -1;
  ring_ = nullptr;
  sqes_ = nullptr;
  active_ = armed_ = removed_ = false;
  mayHaveData_ = true;
}

} // namespace transport::impl
