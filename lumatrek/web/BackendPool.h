#pragma once

// The backend threads of one listener: requests that ask the processing instance may wait
// for it up to its time limit, so their connections are suspended and the requests handed
// here, and the listener's loop goes on answering everyone else (the health path above all).
//
// Threads: two workers of the pool's own (detached: one still waiting for a slow instance
// at the stop deadline ends on its own, holding the pool alive meanwhile); Submit and
// TakeAnswer on the listener's loop; Stop on the thread that stops the listener.

#include "ConsoleSite.h"
#include "WebExchange.h"

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace lumatrek::web {

// The answer of a listener that cannot take a request now.
WebResponse ServerBusy();

// A request handed to the backend threads. Shared between the connection's state and the
// thread working on it, because a stop may answer and release the connection first.
struct BackendJob {
  WebRequest request;
  std::shared_ptr<ConsoleSite> site;
  MHD_Connection *connection = nullptr;
  std::chrono::steady_clock::time_point queuedAt;
  bool done = false;                 // under the pool's mutex
  std::optional<WebResponse> answer; // under the pool's mutex
};

class BackendPool : public std::enable_shared_from_this<BackendPool> {
public:
  // `resumed` is called (on a backend thread) after a connection is resumed: the server runs
  // no thread of its own, so its loop must be woken to take the answer.
  explicit BackendPool(std::function<void()> resumed) : resumed_(std::move(resumed)) {}

  // False when the threads could not be started (a process or thread limit).
  bool Start();

  // Suspends the connection and queues the job; false (nothing done) when the queue is full
  // or the pool stopping.
  bool Submit(const std::shared_ptr<BackendJob> &job);

  // The answer of a finished job, taken once.
  std::optional<WebResponse> TakeAnswer(BackendJob &job);

  // Answers every job not yet answered with "busy" and resumes its connection, so that the
  // server can be stopped; the threads end after their current job.
  void Stop();

  bool WaitEnded(std::chrono::steady_clock::time_point deadline);

private:
  void Finish(BackendJob &job, WebResponse answer); // under mutex_
  void Work();

  const std::function<void()> resumed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::shared_ptr<BackendJob>> queue_;
  std::set<std::shared_ptr<BackendJob>> pending_; // suspended, not yet answered
  int running_ = 0;
  bool stopping_ = false;
};

} // namespace lumatrek::web
