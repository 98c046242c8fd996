#include "engine/InstanceWorker.h"

#include <exception>
#include <utility>

void CreateInstanceJob::operator()() {
  try {
    promise.set_value(factory(framesHint));
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

InstanceWorker::InstanceWorker() { threads_.emplace_back(&InstanceWorker::Loop, this); }

// Joins the worker thread; this can last as long as one instance creation.
InstanceWorker::~InstanceWorker() {
  RequestStop();
  for (std::thread &thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void InstanceWorker::Post(CreateInstanceJob job) { queue_.Push(std::move(job)); }

void InstanceWorker::RequestStop() noexcept { queue_.RequestStop(); }

void InstanceWorker::Loop() {
  // Each job, with its factory copy and any result nobody took, is released here.
  while (std::optional<CreateInstanceJob> job = queue_.Pop()) {
    (*job)();
  }
}

InstanceWorker::JobQueue::~JobQueue() {
  RequestStop();
  // The queued jobs go with the deque, unrun: their promises break.
}

void InstanceWorker::JobQueue::Push(CreateInstanceJob job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::optional<CreateInstanceJob> InstanceWorker::JobQueue::Pop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Stop is looked at before the list, so a stop leaves queued jobs unrun.
  wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
  if (stop_) {
    return std::nullopt;
  }
  std::optional<CreateInstanceJob> job(std::move(jobs_.front()));
  jobs_.pop_front();
  return job;
}

void InstanceWorker::JobQueue::RequestStop() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}
