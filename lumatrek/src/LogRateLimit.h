#pragma once

// A budget for log lines that outside peers can cause (refused clients, protocol errors): at
// most `burst` lines per `period`, the rest counted and reported with the next line let
// through, so that a flood of bad clients costs a few lines a minute.
//
// Threads: any; one mutex.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace lumatrek::detail {

class LogRateLimit {
public:
  using Clock = std::chrono::steady_clock;

  LogRateLimit(std::size_t burst, Clock::duration period) : burst_(burst), period_(period) {}

  // The line to write now (the text, with the number of lines dropped before it), or empty
  // when this one is dropped.
  std::string Admit(const std::string &text, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (now - windowStart_ >= period_) {
      windowStart_ = now;
      used_ = 0;
    }
    if (used_ >= burst_) {
      ++dropped_;
      return {};
    }
    ++used_;
    if (dropped_ == 0) {
      return text;
    }
    std::string line = text + " (" + std::to_string(dropped_) + " similar lines dropped)";
    dropped_ = 0;
    return line;
  }

private:
  const std::size_t burst_;
  const Clock::duration period_;
  std::mutex mutex_;
  Clock::time_point windowStart_{};
  std::size_t used_ = 0;
  std::size_t dropped_ = 0;
};

} // namespace lumatrek::detail
