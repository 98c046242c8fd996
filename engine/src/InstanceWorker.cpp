#include "engine/InstanceWorker.h"

#include <exception>
#include <utility>

namespace engine {

void InstanceJob::operator()() {
  if (teardown) {
    retired.reset();
    return;
  }
  try {
    promise.set_value(factory(framesHint));
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

InstanceWorker::InstanceWorker() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

void InstanceWorker::Post(InstanceJob job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void InstanceWorker::Loop(const std::stop_token &stop) {
  // Each job, with its factory copy and any result nobody took, is released here.
  while (std::optional<InstanceJob> job = Next(stop)) {
    (*job)();
  }
}

std::optional<InstanceJob> InstanceWorker::Next(const std::stop_token &stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait ends without a job only for a stop; a stop that finds jobs queued must leave
  // them unrun as well, so the stop is looked at before the list.
  const bool queued = wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
  if (!queued || stop.stop_requested()) {
    return std::nullopt;
  }
  std::optional<InstanceJob> job(std::move(jobs_.front()));
  jobs_.pop_front();
  return job;
}

} // namespace engine
