/*
 * Keeps the part of a process that outlives the host's handle. The constructor joins
 * SharedSettings, copies what is then in force into frozen_ and publishes it to the store. Leave
 * detaches under mutex_ and keeps those values frozen, so that afterwards Settings answers from
 * frozen_, Apply returns empty and SaveIfDue returns nothing. changeFd_ is a nonblocking eventfd:
 * Wake adds to its counter and DrainChanges empties it.
 */
#include "ProcessCore.h"

#include "Internal.h"
#include "Severity.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace lumatrek::detail {

ProcessCore::ProcessCore(unsigned chunkFrames, StateStore store, const SettingValues &initial)
    : chunk_(chunkFrames), fileModeSeconds_(store.Options().fileModeSeconds),
      storagePath_(store.Options().directory),
      dsp_(chunkFrames, initial.values[kInGain], initial.values[kLimiterCeiling],
           initial.values[kLimiterRelease]),
      changeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), store_(std::move(store)) {
  // frozen_ takes the values the shared settings report after the join, not initial, so it already
  // holds what is really in force.
  settings_ = SharedSettings::Join(*this, initial);
  frozen_ = settings_->Values();
  store_.Publish(frozen_);
}

ProcessCore::~ProcessCore() { Leave(); }

std::shared_ptr<SharedSettings> ProcessCore::Shared() const {
  // Only the pointer is copied under the lock, so Apply and SaveIfDue work on it without holding
  // mutex_, and a Leave running at the same time cannot free it under them.
  std::lock_guard lock(mutex_);
  return settings_;
}

SettingValues ProcessCore::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_ ? settings_->Values() : frozen_;
}

std::optional<std::array<bool, kSettingCount>> ProcessCore::Apply(const SettingUpdates &updates,
                                                                  Clock::time_point now) {
  if (auto shared = Shared()) {
    return shared->Apply(updates, now);
  }
  return std::nullopt;
}

void ProcessCore::Wake() const {
  if (changeFd_) {
    // Adds 1 to the eventfd counter. The result is ignored: on a nonblocking eventfd the write
    // only fails when the counter is already near its limit, and the descriptor stays readable
    // either way.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(changeFd_.Get(), &one, sizeof one);
  }
}

void ProcessCore::DrainChanges() const {
  uint64_t count = 0;
  if (changeFd_) {
    // One read returns the whole count and resets it to zero, so any number of Wake calls collapse
    // into one wakeup. With nothing pending the nonblocking read fails at once and count is simply
    // not used.
    [[maybe_unused]] const ssize_t n = ::read(changeFd_.Get(), &count, sizeof count);
  }
}

std::optional<ProcessCore::Clock::time_point> ProcessCore::SaveIfDue(Clock::time_point now) {
  auto shared = Shared();
  return shared ? shared->SaveIfDue(*this, now) : std::nullopt;
}

// A second call finds settings_ already null and does nothing, so the destructor's Leave after an
// earlier one is harmless. shared->Leave runs after mutex_ is released.
void ProcessCore::Leave() {
  std::shared_ptr<SharedSettings> shared;
  {
    std::lock_guard lock(mutex_);
    shared = std::move(settings_);
    if (shared) {
      frozen_ = shared->Values();
    }
  }
  if (shared) {
    shared->Leave(*this);
  }
}

bool ProcessCore::SetMetadata(const std::string &key, const std::string &value) {
  // Names are checked against kMetadata before locking. A known key is overwritten in place, so
  // entries keep the order in which they were first set.
  const bool known = std::any_of(std::begin(kMetadata), std::end(kMetadata),
                                 [&](const MetadataSpec &m) { return key == m.name; });
  if (!known) {
    return false;
  }
  std::lock_guard lock(mutex_);
  for (auto &entry : metadata_) {
    if (entry.first == key) {
      entry.second = value;
      return true;
    }
  }
  metadata_.emplace_back(key, value);
  return true;
}

std::vector<std::pair<std::string, std::string>> ProcessCore::Metadata() const {
  std::lock_guard lock(mutex_);
  return metadata_;
}

} // namespace lumatrek::detail
