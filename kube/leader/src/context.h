#pragma once

#include "clock.h"
#include "duration.h"
#include "error.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kubeleader {

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Ends a token with "context canceled"; calling it again does nothing.
using CancelFunc = std::function<void()>;

// A cancellation token. It ends when it is cancelled, when its deadline passes on its clock,
// or when its parent ends; ended tokens stay ended. Waiters, child tokens and callbacks
// registered with OnDone learn of the end at once, on the thread that ended it. Safe on any
// thread.
class Context : public std::enable_shared_from_this<Context> {
public:
  // A registration of OnDone; destroying it withdraws the callback, and waits for it when it
  // runs on another thread at that moment.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration &&other) noexcept { *this = std::move(other); }
    Registration &operator=(Registration &&other) noexcept;
    ~Registration() { Reset(); }
    void Reset() noexcept;

  private:
    friend class Context;
    std::shared_ptr<Context> owner_;
    std::uint64_t id_ = 0;
  };

  // The root: never ends by itself.
  static ContextPtr Background();
  // A child that ends with its parent or through the returned cancel function.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr &parent);
  // As WithCancel, also ending with "context deadline exceeded" when clock reaches at. Throws
  // std::system_error when the clock cannot start a timer.
  static std::pair<ContextPtr, CancelFunc>
  WithDeadline(const ContextPtr &parent, const std::shared_ptr<Clock> &clock, Duration at);
  static std::pair<ContextPtr, CancelFunc>
  WithTimeout(const ContextPtr &parent, const std::shared_ptr<Clock> &clock, Duration timeout);

  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  bool Done() const;
  // None while running; then "context canceled" or "context deadline exceeded".
  Error Err() const;
  // Blocks until the token has ended.
  void Wait() const;
  // Calls fn once when the token ends (at once, on this thread, when it has ended already).
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // The clock of the nearest deadline on the way to the root, if any.
  const std::shared_ptr<Clock> &GetClock() const { return clock_; }

private:
  struct Private {};

public:
  explicit Context(Private) {}

private:
  void End(Error error);
  void Unregister(std::uint64_t id) noexcept;

  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  Error error_;
  std::list<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::uint64_t nextId_ = 1;
  std::uint64_t firingId_ = 0; // the callback running now, 0 for none
  std::thread::id firingThread_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Timer> timer_;
  Registration parentRegistration_;
};

} // namespace kubeleader
