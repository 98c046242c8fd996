#pragma once

#include "engine/ProcessingInstance.h"
#include "engine/QuitFlag.h"
#include "engine/SendDeadline.h"
#include "rtpproc/RedirectToLeader.h"

#include <lumatrek.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtpproc {

// rtpproc's state in the Kubernetes leader election: whether this process leads, who leads
// as last reported, and the instance whose web server reports it as the application health.
//
// Threads: the main thread sets the state up before the election starts, waits for
// leadership and shuts the election down; the engine's worker attaches each new instance;
// the leadership component calls OnElected, OnNewLeader (one thread per report, in any
// order), OnLeadingUntil and OnNotLeader (on the election thread); the packet path reads the
// send deadline, which is an atomic of its own. `mutex_` guards the leader fields and the
// instance and is held while the health goes to the library, so that the last text handed
// over matches the last change; nothing calls the leadership component while holding it. The
// redirect has a lock of its own.
class LeaderState {
public:
  static constexpr std::uint64_t kNoHandle = ~std::uint64_t{0};
  // How long WaitForLeadership sleeps at most before it looks at the quit flag again (the
  // flag is set without a notification).
  static constexpr std::chrono::milliseconds kQuitPollStep{100};
  // How often the shutdown looks whether the election thread has gone (a few times at most).
  static constexpr std::chrono::milliseconds kThreadEndPollStep{1};

  explicit LeaderState(engine::QuitFlag &quit,
                       RedirectToLeader::Calls redirectCalls = RedirectToLeader::ComponentCalls());
  LeaderState(const LeaderState &) = delete;
  LeaderState &operator=(const LeaderState &) = delete;

  // Set-up, on the main thread before the election starts and before any other thread
  // reads them.
  void TurnOn() noexcept { electionOn_ = true; }
  void SetRedirectPorts(std::vector<int> ports) { redirect_.SetPorts(std::move(ports)); }
  void SetOwnId(std::string id) { ownId_ = std::move(id); }
  void SetConfigHandle(std::uint64_t handle) noexcept { configHandle_ = handle; }

  bool ElectionOn() const noexcept { return electionOn_; }
  const std::string &OwnId() const noexcept { return ownId_; }
  std::uint64_t ConfigHandle() const noexcept { return configHandle_; }

  bool IsLeader() const;
  std::string LeaderId() const;
  bool Redirecting() const { return redirect_.Active(); }

  // The creating thread, with each new instance: from now on its web server reports the
  // health (only a weak reference is kept).
  void AttachInstance(const std::shared_ptr<engine::ProcessingInstance> &instance);
  // Hands the current state to the attached instance's web server, when it still exists.
  void UpdateAppHealth();

  // The election's callbacks. OnNotLeader also leaves the election: this process ends once
  // it has lost the Lease, and must not take it again on its way out.
  void OnElected();
  void OnNotLeader();
  void OnNewLeader(const std::string &leader);
  void OnLeadingUntil(std::int64_t monotonicNs) noexcept {
    sendDeadline_.store(monotonicNs, std::memory_order_relaxed);
  }

  // Until when the engine may send: the time the election last granted, 0 (never) before
  // this process first leads and after it has stopped.
  const engine::SendDeadline &SendDeadline() const noexcept { return sendDeadline_; }

  // Main thread: blocks until this process leads or the quit flag is set. With an engine
  // (its instance exists already) the state goes to the health first. Closes the redirect;
  // on quit it breaks the election.
  void WaitForLeadership(bool withEngine);

  // Main thread, after the election was stopped: waits until OnNotLeader has run and the
  // thread that ran it has ended, at most for the limit. False when the limit passed first.
  bool AwaitElectionEnd(std::chrono::steady_clock::duration limit);

private:
  engine::QuitFlag &quit_;
  bool electionOn_ = false;
  std::string ownId_;
  std::uint64_t configHandle_ = kNoHandle;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool isLeader_ = false;
  std::string leaderId_;
  std::weak_ptr<engine::ProcessingInstance> instance_;
  // Read on the creating thread together with the instance; used only while the weak
  // reference above still locks, so the process cannot end during a health update.
  ProcessHandle process_ = nullptr;
  bool stopped_ = false; // OnNotLeader has run
  pid_t stopThread_ = 0; // on this thread

  RedirectToLeader redirect_;
  engine::SendDeadline sendDeadline_{0};
};

// The program's one election state. It lives until the process has ended: it is never
// destroyed, since the election's threads may still call into it while the process exits.
LeaderState &TheLeaderState();

} // namespace rtpproc
