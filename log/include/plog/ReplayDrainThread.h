#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace plog {

// An ordinary (never real-time) thread that prints what the real-time threads logged:
// it drains the replay ring every period while lines come, less often (down to once every
// kIdleSlowdown periods) while none do, and once more when stopped. Stop it after the
// real-time threads have stopped, so their last lines are printed too.
class ReplayDrainThread {
public:
  static constexpr int kIdleSlowdown = 8;

  explicit ReplayDrainThread(std::chrono::milliseconds period = std::chrono::milliseconds(100));
  // Stops and joins the thread.
  ~ReplayDrainThread();

  ReplayDrainThread(const ReplayDrainThread &) = delete;
  ReplayDrainThread &operator=(const ReplayDrainThread &) = delete;

  // Wakes the thread, which drains a last time and ends; joins it. Idempotent.
  void stop();

private:
  void run();

  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace plog
