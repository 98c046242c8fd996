#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kubeleader {

// The threads an election starts for its callbacks. They are not awaited while the election
// runs; finished ones are joined when the next one starts, and the destructor joins the rest,
// so that an ended election leaves no thread behind. Used by one thread.
class CallbackThreads {
public:
  CallbackThreads() = default;
  ~CallbackThreads();
  CallbackThreads(const CallbackThreads &) = delete;
  CallbackThreads &operator=(const CallbackThreads &) = delete;

  // Runs fn on a new thread; when no thread can be started, on this one.
  void Start(std::function<void()> fn);
  // Waits for every callback started so far.
  void JoinAll();

private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Entry> entries_;
};

} // namespace kubeleader
