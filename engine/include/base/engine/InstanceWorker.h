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

// One job of the worker: a request for a new ProcessingInstance (a copy of the engine's
// factory, the frames-per-chunk hint and the promise whose future the engine keeps as its
// pending request), or an instance the engine no longer uses, let go of on the worker so that
// its teardown (web server stop, update thread join, process exit) blocks nobody else.
struct InstanceJob {
  InstanceFactory factory;
  std::uint32_t framesHint = 0;
  std::promise<std::shared_ptr<ProcessingInstance>> promise;
  std::shared_ptr<ProcessingInstance> retired;
  bool teardown = false;

  static InstanceJob Create(InstanceFactory factory, std::uint32_t framesHint) {
    InstanceJob job;
    job.factory = std::move(factory);
    job.framesHint = framesHint;
    return job;
  }
  static InstanceJob Teardown(std::shared_ptr<ProcessingInstance> instance) {
    InstanceJob job;
    job.retired = std::move(instance);
    job.teardown = true;
    return job;
  }

  // A request calls the factory and fulfils the promise with its result (empty when the
  // factory failed) or with the exception it threw (std::bad_function_call for an empty
  // factory); a teardown lets go of the instance.
  void operator()();
};

// The engine's worker: one thread that runs instance jobs one at a time, in the order they
// were posted, so that neither an instance's creation (which starts library threads and
// waits for them) nor its teardown (which stops and joins them) runs on the engine's
// real-time owner thread.
//
// The worker thread shares with the owner only the queue, under its one mutex, the thread's
// stop state, and each job's promise. Jobs run outside the lock.
class InstanceWorker {
public:
  // Starts the thread.
  InstanceWorker();
  // Requests a stop and joins the thread (waiting for a running job), then destroys the jobs
  // still queued without running them, which breaks their promises and lets go of their
  // retired instances on the destroying thread.
  ~InstanceWorker() = default;
  InstanceWorker(const InstanceWorker &) = delete;
  InstanceWorker &operator=(const InstanceWorker &) = delete;

  // Appends a job and wakes the thread. Allocates.
  void Post(InstanceJob job);
  // Tells the thread to end once the job it runs, if any, is done; queued jobs never run.
  // Does not wait.
  void RequestStop() noexcept { thread_.request_stop(); }

private:
  void Loop(const std::stop_token &stop);
  // Blocks until a job is queued or a stop is requested; empty once a stop is requested.
  std::optional<InstanceJob> Next(const std::stop_token &stop);

  std::mutex mutex_;
  // condition_variable_any: its wait also wakes up for a stop request.
  std::condition_variable_any wake_;
  std::deque<InstanceJob> jobs_;
  // Declared last, so it goes first: its destructor requests the stop and joins the thread
  // while the queue still exists.
  std::jthread thread_;
};

} // namespace engine
