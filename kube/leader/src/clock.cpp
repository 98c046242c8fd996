/*
 * SystemClock's timers live in an ordered map and run on one worker thread. The thread sleeps on a
 * condition variable until the earliest entry is due, then calls it with the mutex released. At
 * adds an entry and starts the thread on first use. The returned SystemTimer erases its key when
 * destroyed. The clock, the thread and every timer share State, so it lives until the last of them
 * lets go.
 */
#include "clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace kubeleader {

struct SystemClock::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Due time and a sequence number, so that timers with one due time fire in order of start.
  std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> timers;
  // Makes every key unique, so two timers with the same due time never collide in the map.
  std::uint64_t sequence = 0;
  bool stopping = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (timers.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto first = timers.begin();
      const Duration due = first->first.first;
      // Due times come from SystemClock::Now, which reads this same steady clock since its epoch,
      // so both sides use one scale.
      if (std::chrono::steady_clock::now().time_since_epoch() < due) {
        // The loop checks again after waking, because At notifies when a new entry becomes the
        // earliest, and the wait target must then move.
        changed.wait_until(
            lock, std::chrono::steady_clock::time_point(
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(due)));
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      timers.erase(first);
      // Unlocking lets fire start or destroy timers, which take this mutex, without deadlock.
      lock.unlock();
      fire();
      // Destroys the captured state before the lock is taken again, since those destructors may
      // lock the mutex themselves.
      fire = nullptr;
      lock.lock();
    }
  }
};

namespace {

class SystemTimer final : public Timer {
public:
  SystemTimer(std::shared_ptr<SystemClock::State> state, std::pair<Duration, std::uint64_t> key)
      : state_(std::move(state)), key_(key) {}
  ~SystemTimer() override {
    const std::lock_guard lock(state_->mutex);
    // If the entry has already been taken to fire, the erase finds nothing and the call still
    // runs; this does not wait for it.
    state_->timers.erase(key_);
  }

private:
  std::shared_ptr<SystemClock::State> state_;
  std::pair<Duration, std::uint64_t> key_;
};

} // namespace

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

// Joins the timer thread. Should the last owner let go on that thread itself (a timer's call
// dropping the last reference), the thread is detached instead; it holds the state it uses.
SystemClock::~SystemClock() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) {
    // Joining from the timer thread itself would deadlock. That thread keeps its own reference to
    // the state.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
}

Duration SystemClock::Now() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

MicroTime SystemClock::WallNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Timer> SystemClock::At(Duration at, std::function<void()> fire) {
  std::unique_lock lock(state_->mutex);
  if (!state_->thread.joinable()) {
    state_->thread = std::thread([state = state_] { state->Run(); });
  }
  const std::pair<Duration, std::uint64_t> key{at, state_->sequence++};
  // The thread only needs waking when the new key sorts first. An empty map counts as first, so
  // the thread leaves its untimed wait.
  const bool first = state_->timers.empty() || key < state_->timers.begin()->first;
  state_->timers.emplace(key, std::move(fire));
  lock.unlock();
  if (first) {
    state_->changed.notify_all();
  }
  return std::make_unique<SystemTimer>(state_, key);
}

} // namespace kubeleader
