#pragma once

#include "duration.h"
#include "microtime.h"

#include <functional>
#include <memory>

namespace kubeleader {

// A timer started by Clock::At; destroying it withdraws the call if it has not started.
class Timer {
public:
  virtual ~Timer() = default;
};

// What the election's timing reads and waits on. The program uses SystemClock; tests give a
// clock they advance by hand, so that no test sleeps through a lease or a deadline.
class Clock {
public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary start; only differences count.
  virtual Duration Now() = 0;
  // Wall-clock time, for the times written into the Lease.
  virtual MicroTime WallNow() = 0;
  // Calls fire once, on a thread of the clock, when Now() reaches at. fire must be quick and
  // must not wait for the clock.
  virtual std::unique_ptr<Timer> At(Duration at, std::function<void()> fire) = 0;
  // A thread starts (+1) or ends (-1) waiting for a time on this clock. Only a test clock
  // counts them: they tell a test when the code under test sits in a wait.
  virtual void NoteWaiting(int delta) noexcept { (void)delta; }
};

// The steady clock and the system's real-time clock. Its timers run on one thread of its own,
// started with the first timer and joined by the destructor.
class SystemClock final : public Clock {
public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock &) = delete;
  SystemClock &operator=(const SystemClock &) = delete;

  Duration Now() override;
  MicroTime WallNow() override;
  // Throws std::system_error when the timer thread cannot be started.
  std::unique_ptr<Timer> At(Duration at, std::function<void()> fire) override;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kubeleader
