#pragma once

#include "clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace kubeleader::test {

// A clock that moves only when the test says so. Timers fire on the test's thread, in the
// order of their times. The clock counts the threads that wait on it, so that a test can step
// code through its waits: AwaitWait() until the code sits in a new wait, look at what it did,
// then Fire() the next timer.
class ManualClock final : public Clock {
public:
  // 2026-01-01T00:00:00Z
  static constexpr MicroTime kWallStart = 1767225600LL * 1000000;

  Duration Now() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  MicroTime WallNow() override {
    const std::lock_guard lock(mutex_);
    return kWallStart + std::chrono::duration_cast<std::chrono::microseconds>(now_).count();
  }
  std::unique_ptr<Timer> At(Duration at, std::function<void()> fire) override {
    std::unique_lock lock(mutex_);
    if (at <= now_) {
      lock.unlock();
      fire();
      return std::make_unique<Timer>();
    }
    const Key key{at, sequence_++};
    timers_.emplace(key, std::move(fire));
    return std::make_unique<ManualTimer>(*this, key);
  }
  void NoteWaiting(int delta) noexcept override {
    {
      const std::lock_guard lock(mutex_);
      waiting_ += delta;
      if (delta > 0) {
        ++waitsBegun_;
      }
    }
    changed_.notify_all();
  }

  // True once a thread sits in a wait that began after the last one this awaited; false
  // after a minute (a failure, never an abort).
  bool AwaitWait() {
    std::unique_lock lock(mutex_);
    const bool ok = changed_.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return waiting_ > 0 && waitsBegun_ > waitsSeen_; });
    waitsSeen_ = waitsBegun_;
    return ok;
  }
  // As AwaitWait, or until done() holds (checked again after each Poke).
  bool AwaitWaitOr(const std::function<bool()> &done) {
    std::unique_lock lock(mutex_);
    const bool ok = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return (waiting_ > 0 && waitsBegun_ > waitsSeen_) || done();
    });
    waitsSeen_ = waitsBegun_;
    return ok;
  }
  // Until done(threads in a wait now, waits begun since the start) holds, checked again
  // whenever a wait begins or ends and after each Poke; false after a minute. done runs under
  // the clock's lock: it must not call the clock.
  bool AwaitState(const std::function<bool(int waiting, std::uint64_t waitsBegun)> &done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return done(waiting_, waitsBegun_); });
  }
  void Poke() {
    { const std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }
  // Threads in a wait now, and waits begun since the start.
  int Waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }
  std::uint64_t WaitsBegun() {
    const std::lock_guard lock(mutex_);
    return waitsBegun_;
  }
  // Moves to the earliest timer and fires it alone (of several due at that time, the one
  // started first); false when there is none. Code on several threads wakes one at a time.
  bool FireOne() {
    std::unique_lock lock(mutex_);
    if (timers_.empty()) {
      return false;
    }
    now_ = std::max(now_, timers_.begin()->first.first);
    std::function<void()> fire = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    fire();
    return true;
  }
  // Moves to the earliest timer and fires it (and any other due at that time); false when
  // there is none.
  bool Fire() {
    std::unique_lock lock(mutex_);
    if (timers_.empty()) {
      return false;
    }
    const Duration at = timers_.begin()->first.first;
    now_ = at;
    while (!timers_.empty() && timers_.begin()->first.first <= at) {
      std::function<void()> fire = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      lock.unlock();
      fire();
      lock.lock();
    }
    return true;
  }
  // Moves by d, firing every timer due on the way.
  void Advance(Duration d) {
    std::unique_lock lock(mutex_);
    const Duration target = now_ + d;
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
      now_ = timers_.begin()->first.first;
      std::function<void()> fire = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      lock.unlock();
      fire();
      lock.lock();
    }
    now_ = target;
  }
  Duration NextTimer() {
    const std::lock_guard lock(mutex_);
    return timers_.empty() ? Duration::max() : timers_.begin()->first.first;
  }

private:
  using Key = std::pair<Duration, std::uint64_t>;
  class ManualTimer final : public Timer {
  public:
    ManualTimer(ManualClock &clock, Key key) : clock_(clock), key_(key) {}
    ~ManualTimer() override {
      const std::lock_guard lock(clock_.mutex_);
      clock_.timers_.erase(key_);
    }

  private:
    ManualClock &clock_;
    Key key_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  Duration now_{std::chrono::hours(1)};
  std::map<Key, std::function<void()>> timers_;
  std::uint64_t sequence_ = 0;
  int waiting_ = 0;
  std::uint64_t waitsBegun_ = 0;
  std::uint64_t waitsSeen_ = 0;
};

} // namespace kubeleader::test
