/*
 * Runs each election callback on a thread of its own, with a shared flag the thread sets once fn
 * returns. Start joins and drops the flagged entries first, so the list holds mostly running
 * callbacks, and JoinAll waits for the rest.
 */
#include "callbackthreads.h"

#include "klog.h"

#include <string>
#include <system_error>

namespace kubeleader {

CallbackThreads::~CallbackThreads() { JoinAll(); }

void CallbackThreads::JoinAll() {
  for (Entry &entry : entries_) {
    entry.thread.join();
  }
  entries_.clear();
}

void CallbackThreads::Start(std::function<void()> fn) {
  // An entry is joined only after its thread has set done, so this join never waits for a running
  // callback, only for a thread that is already exiting.
  std::erase_if(entries_, [](Entry &entry) {
    if (!entry.done->load()) {
      return false;
    }
    entry.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    entries_.push_back({std::thread([fn, done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error &e) {
    // Without a thread the callback still has to run: the caller relies on it.
    klog::ErrorS(e.what(), std::string("cannot start a callback thread: ") + e.what());
    fn();
  }
}

} // namespace kubeleader
