/*
 * Keeps at most one redirect of the configured ports toward the current leader, started and
 * stopped through injectable calls. Follow replaces the current redirect, and Close stops it and
 * refuses later ones. The state-touching members hold the mutex, so StopCurrent runs only with it
 * held.
 */
#include "rtpproc/RedirectToLeader.h"

#include <kubeleader/leader.h>

#include <utility>

namespace rtpproc {

RedirectToLeader::Calls RedirectToLeader::ComponentCalls() noexcept {
  return Calls{DoRedirect, StopRedirect};
}

void RedirectToLeader::SetPorts(std::vector<int> ports) {
  const std::lock_guard lock(mutex_);
  ports_ = std::move(ports);
}

void RedirectToLeader::Follow(const std::string &leader, bool quitting) {
  const std::lock_guard lock(mutex_);
  StopCurrent();
  // The previous redirect is already stopped here, so when closed, quitting, leaderless or
  // portless, none is left running.
  if (closed_ || quitting || leader.empty() || ports_.empty()) {
    return;
  }
  handle_ = calls_.start(leader.c_str(), static_cast<int>(ports_.size()), ports_.data());
}

void RedirectToLeader::Close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  StopCurrent();
}

bool RedirectToLeader::Active() const {
  const std::lock_guard lock(mutex_);
  return handle_ != kNone;
}

void RedirectToLeader::StopCurrent() {
  if (handle_ != kNone) {
    calls_.stop(handle_);
    handle_ = kNone;
  }
}

} // namespace rtpproc
