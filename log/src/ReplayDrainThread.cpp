#include "plog/ReplayDrainThread.h"

#include "ReplayRing.h"

#include <algorithm>

namespace plog {

ReplayDrainThread::ReplayDrainThread(std::chrono::milliseconds period)
    : period_(period), thread_([this] { run(); }) {}

ReplayDrainThread::~ReplayDrainThread() { stop(); }

void ReplayDrainThread::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ReplayDrainThread::run() {
  std::unique_lock lock(mutex_);
  std::chrono::milliseconds period = period_;
  for (;;) {
    const bool stopping = wake_.wait_for(lock, period, [this] { return stopping_; });
    // Drain without the lock: stop() must not wait for a long burst of output.
    lock.unlock();
    const std::size_t written = detail::DrainReplayRingCounting();
    if (stopping) {
      return;
    }
    // Each wake-up costs the process a little, however quiet it is: after a drain that found
    // nothing the next one comes later, up to kIdleSlowdown periods, and after lines again
    // once a period.
    period = written != 0 ? period_ : std::min(period * 2, period_ * kIdleSlowdown);
    lock.lock();
  }
}

} // namespace plog
