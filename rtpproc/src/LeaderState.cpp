#include "rtpproc/LeaderState.h"

#include "plog/Log.h"
#include "rtpproc/Signals.h"

#include <kubeleader/leader.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

namespace rtpproc {
namespace {

constexpr const char *kHealthContentType = "text/plain; charset=UTF-8";

} // namespace

LeaderState::LeaderState(engine::QuitFlag &quit, RedirectToLeader::Calls redirectCalls)
    : quit_(quit), redirect_(redirectCalls) {}

bool LeaderState::IsLeader() const {
  const std::lock_guard lock(mutex_);
  return isLeader_;
}

std::string LeaderState::LeaderId() const {
  const std::lock_guard lock(mutex_);
  return leaderId_;
}

void LeaderState::AttachInstance(const std::shared_ptr<engine::ProcessingInstance> &instance) {
  {
    const std::lock_guard lock(mutex_);
    instance_ = instance;
    process_ = instance ? instance->Process() : nullptr;
  }
  UpdateAppHealth();
}

void LeaderState::UpdateAppHealth() {
  // Declared before the lock, so released after it: when the engine has let go of the
  // instance meanwhile, its teardown runs here, but never under the mutex.
  std::shared_ptr<engine::ProcessingInstance> alive;
  const std::lock_guard lock(mutex_);
  alive = instance_.lock();
  if (!alive || process_ == nullptr) {
    return;
  }
  int code = 503;
  std::string text = "(" + ownId_ + ") ";
  if (isLeader_) {
    code = 200;
    text += "I am Leader (" + leaderId_ + ")";
  } else {
    text += "Waiting leadership (current:" + leaderId_ + ")";
  }
  lumatrek_Webserver_SetAppHealth(process_, code, kHealthContentType, text.c_str());
}

void LeaderState::OnElected() {
  LOG_CONSOLE(plog::info) << ownId_ << ": Elected as leader";
  // No redirect from now on: the ports are this process's own once it creates its instance.
  redirect_.Close();
  {
    const std::lock_guard lock(mutex_);
    isLeader_ = true;
    leaderId_ = ownId_;
  }
  UpdateAppHealth();
  changed_.notify_all();
}

void LeaderState::OnNotLeader() {
  if (!engine::QuitRequested(quit_)) {
    LOG_CONSOLE(plog::info) << ownId_ << ": Kubernetes: not leader anymore -> quit";
    engine::SetQuit(quit_);
  } else {
    LOG_CONSOLE(plog::info) << ownId_ << ": Kubernetes: not leader anymore";
  }
  Leader_Break(configHandle_);
  {
    const std::lock_guard lock(mutex_);
    isLeader_ = false;
  }
  UpdateAppHealth();
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    stopThread_ = gettid();
  }
  changed_.notify_all();
}

void LeaderState::OnNewLeader(const std::string &leader) {
  LOG_CONSOLE(plog::info) << ownId_ << ": Kubernetes: new leader " << leader;
  {
    const std::lock_guard lock(mutex_);
    leaderId_ = leader;
  }
  UpdateAppHealth();
  redirect_.Follow(leader, engine::QuitRequested(quit_));
}

void LeaderState::WaitForLeadership(bool withEngine) {
  if (withEngine) {
    UpdateAppHealth();
  }
  LOG_CONSOLE(plog::info) << ownId_ << ": Wait to be leader to start";
  {
    std::unique_lock lock(mutex_);
    // wait_for measures on the steady (monotonic) clock.
    while (!engine::QuitRequested(quit_) && !isLeader_) {
      changed_.wait_for(lock, kQuitPollStep);
    }
  }
  redirect_.Close();
  if (engine::QuitRequested(quit_)) {
    Leader_Break(configHandle_);
    LOG_CONSOLE(plog::info) << ownId_ << ": quit request while waiting to be leader";
    return;
  }
  LOG_CONSOLE(plog::info) << ownId_ << ": We are now leader, starting";
  UpdateAppHealth();
}

bool LeaderState::AwaitElectionEnd(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t thread = 0;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return stopped_; })) {
      return false;
    }
    thread = stopThread_;
  }
  // After the stop callback the election thread still logs its last line, lets go of its
  // elector and, as it ends, of the TLS library's state for the thread: the process must not
  // run its exit under it. A detached thread tells nobody when it is gone, but its entry under
  // /proc leaves only then.
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  while (access(task.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kThreadEndPollStep);
  }
  return true;
}

LeaderState &TheLeaderState() {
  // Built on first use and never destroyed (no destructor runs for a union member that the
  // union's own destructor leaves alone).
  union Storage {
    Storage() : state(ProgramQuitFlag()) {}
    ~Storage() {}
    LeaderState state;
  };
  static Storage storage;
  return storage.state;
}

} // namespace rtpproc
