#pragma once

// Tells, without a system call, whether a datagram may have arrived on a socket since the
// socket was last found empty. The kernel writes each arrival into memory shared with this
// process (an io_uring multishot poll for POLLIN on the socket), and looking there costs a few
// loads; a system call is made only when the kernel has news. Where no io_uring is offered
// (an old kernel, a seccomp profile that forbids it, io_uring_disabled) Start fails and the
// caller reads every time, as without a watch.
//
// Threads: the thread that drives the transmitter calls everything. No locks; nothing is
// allocated after Start. The kernel posts arrivals through the thread that started the
// watch; when that thread is another one and busy elsewhere, arrivals are not seen in time,
// and MayHaveData then says true; when it ends, the kernel ends the watch, and MayHaveData
// starts it again on the calling thread.

#include <linux/io_uring.h>

#include <cstddef>

namespace transport::impl {

class ArrivalWatch {
public:
  ArrivalWatch() = default;
  // Runs Stop.
  ~ArrivalWatch();
  ArrivalWatch(const ArrivalWatch &) = delete;
  ArrivalWatch &operator=(const ArrivalWatch &) = delete;

  // Starts watching fd; false (and inactive) when the kernel offers no io_uring for it.
  bool Start(int fd);
  // Ends the watch and waits until the kernel has let go of the socket: until then a closed
  // socket would keep its port bound.
  void Stop();
  bool Active() const { return active_; }

  // Real-time safe. True when the socket may hold a datagram; always true when inactive.
  bool MayHaveData() noexcept;
  // Real-time safe. A read found the socket empty; a later arrival makes MayHaveData true.
  void FoundEmpty() noexcept { mayHaveData_ = !active_; }

private:
  bool Submit(unsigned char opcode, unsigned long long userData) noexcept;
  // Takes every completion off the ring; the last one of the watch clears armed_.
  void Reap() noexcept;

  int ringFd_ = -1;
  int fd_ = -1;
  void *ring_ = nullptr;
  size_t ringSize_ = 0;
  io_uring_sqe *sqes_ = nullptr;
  size_t sqesSize_ = 0;
  // Inside ring_.
  unsigned *sqTail_ = nullptr;
  unsigned *sqMask_ = nullptr;
  unsigned *sqArray_ = nullptr;
  unsigned *sqFlags_ = nullptr;
  unsigned *cqHead_ = nullptr;
  unsigned *cqTail_ = nullptr;
  unsigned *cqMask_ = nullptr;
  io_uring_cqe *cqes_ = nullptr;

  bool active_ = false;
  bool armed_ = false;   // the multishot poll is in the kernel
  bool removed_ = false; // Stop's cancellation has completed
  bool mayHaveData_ = true;
};

} // namespace transport::impl
