#include "plog/ReplayDrainThread.h"

#include "plog/ReplayRing.h"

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
  for (;;) {
    const bool stopping = wake_.wait_for(lock, period_, [this] { return stopping_; });
    // Drain without the lock: stop() must not wait for a long burst of output.
    lock.unlock();
    DrainReplayRing();
    if (stopping) {
      return;
    }
    lock.lock();
  }
}

} // namespace plog
