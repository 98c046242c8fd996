/*
 * Runs a listener's requests on backend threads: Submit suspends the connection and queues the
 * job, a worker calls the site's Handle, and Finish stores the answer, resumes the connection and
 * calls resumed_ so the loop collects the answer with TakeAnswer. One mutex guards all the shared
 * state.
 */
#include "BackendPool.h"

#include "WebLog.h"

#include <thread>

namespace lumatrek::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBackendThreads = 2;
constexpr std::size_t kMaxQueued = 64;
// A request that waited this long for a backend thread is answered "busy" instead.
constexpr auto kMaxQueueWait = std::chrono::seconds(2);

} // namespace

WebResponse ServerBusy() {
  WebResponse response;
  response.status = 503;
  response.contentType = "application/json";
  response.body = R"({"error":"web server busy"})";
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

bool BackendPool::Start() {
  try {
    for (int i = 0; i < kBackendThreads; ++i) {
      // Each detached thread owns a shared_ptr to the pool, which keeps the pool alive until Work
      // returns.
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
      std::lock_guard lock(mutex_);
      ++running_;
    }
  } catch (const std::system_error &e) {
    Log(kError, std::string("Web server cannot start its threads: ") + e.what());
    Stop();
    return false;
  }
  return true;
}

bool BackendPool::Submit(const std::shared_ptr<BackendJob> &job) {
  std::lock_guard lock(mutex_);
  if (stopping_ || queue_.size() >= kMaxQueued) {
    return false;
  }
  // Suspend and insert happen under one lock, so Stop never resumes a job whose connection is not
  // yet suspended.
  MHD_suspend_connection(job->connection);
  queue_.push_back(job);
  pending_.insert(job);
  wake_.notify_one();
  return true;
}

std::optional<WebResponse> BackendPool::TakeAnswer(BackendJob &job) {
  std::lock_guard lock(mutex_);
  return std::exchange(job.answer, std::nullopt);
}

void BackendPool::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  queue_.clear();
  for (const auto &job : pending_) {
    Finish(*job, ServerBusy());
  }
  pending_.clear();
  wake_.notify_all();
}

bool BackendPool::WaitEnded(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void BackendPool::Finish(BackendJob &job, WebResponse answer) {
  // A job that Stop already answered is not resumed a second time when its worker finishes.
  if (job.done) {
    return;
  }
  job.done = true;
  job.answer = std::move(answer);
  MHD_resume_connection(job.connection);
  resumed_();
}

void BackendPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The queue is empty here only once Stop has set stopping_ and cleared it.
    if (queue_.empty()) {
      break;
    }
    std::shared_ptr<BackendJob> job = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during Handle, so a slow request holds up neither Submit nor TakeAnswer.
    lock.unlock();
    WebResponse answer;
    // Example: a job queued 2.5 s ago is past the 2 s limit, so it is answered busy and the site
    // is never asked.
    if (Clock::now() - job->queuedAt > kMaxQueueWait) {
      answer = ServerBusy();
    } else {
      try {
        answer = job->site->Handle(job->request);
      } catch (const std::exception &e) {
        Log(kError, std::string("Web server request failed: ") + e.what());
        answer = ServerBusy();
        answer.status = 500;
      }
    }
    lock.lock();
    Finish(*job, std::move(answer));
    pending_.erase(job);
  }
  if (--running_ == 0) {
    ended_.notify_all();
  }
}

} // namespace lumatrek::web
