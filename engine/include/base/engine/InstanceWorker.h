#pragma once

#include "engine/InstanceFactory.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace engine {

// One request for a new ProcessingInstance: a copy of the engine's factory, the
// frames-per-chunk hint and the promise whose future the engine keeps as its pending request.
struct CreateInstanceJob {
  InstanceFactory factory;
  std::uint32_t framesHint = 0;
  std::promise<std::shared_ptr<ProcessingInstance>> promise;

  // Calls the factory and fulfils the promise with its result (empty when the factory
  // failed) or with the exception it threw (std::bad_function_call for an empty factory).
  void operator()();
};

// The engine's worker: one thread that runs create-instance jobs one at a time, in the order
// they were posted, so that instance creation (which starts library threads and waits for
// them) never runs on the engine's real-time owner thread.
//
// The worker thread shares with the owner only the queue, under its one mutex, the thread's
// stop state, and each job's promise. Jobs run outside the lock.
class InstanceWorker {
public:
  // Starts the thread.
  InstanceWorker();
  // Requests a stop and joins the thread (waiting for a running job), then destroys the jobs
  // still queued without running them, which breaks their promises.
  ~InstanceWorker() = default;
  InstanceWorker(const InstanceWorker &) = delete;
  InstanceWorker &operator=(const InstanceWorker &) = delete;

  // Appends a job and wakes the thread. Allocates.
  void Post(CreateInstanceJob job);
  // Tells the thread to end once the job it runs, if any, is done; queued jobs never run.
  // Does not wait.
  void RequestStop() noexcept { thread_.request_stop(); }

private:
  void Loop(const std::stop_token &stop);
  // Blocks until a job is queued or a stop is requested; empty once a stop is requested.
  std::optional<CreateInstanceJob> Next(const std::stop_token &stop);

  std::mutex mutex_;
  // condition_variable_any: its wait also wakes up for a stop request.
  std::condition_variable_any wake_;
  std::deque<CreateInstanceJob> jobs_;
  // Declared last, so it goes first: its destructor requests the stop and joins the thread
  // while the queue still exists.
  std::jthread thread_;
};

} // namespace engine
