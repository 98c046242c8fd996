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
      changeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), store_(std::move(store)),
      values_(initial) {
  store_.Publish(values_);
}

std::string ProcessCore::StatePath() const {
  std::lock_guard lock(mutex_);
  return store_.StatePath();
}

SettingValues ProcessCore::Settings() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::array<bool, kSettingCount> ProcessCore::Apply(const SettingUpdates &updates,
                                                   Clock::time_point now) {
  std::array<bool, kSettingCount> changed{};
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    changed[i] = updates[i].has_value() && *updates[i] != values_.values[i];
    if (changed[i]) {
      values_.values[i] = *updates[i];
    }
  }
  if (std::none_of(changed.begin(), changed.end(), [](bool c) { return c; })) {
    return changed;
  }
  if (!firstUnsaved_) {
    firstUnsaved_ = now;
  }
  lastChange_ = now;
  // Under the lock, so that two clients' changes reach the signal path in the same order as
  // they reached the settings.
  dsp_.SetGainDb(values_.values[kInGain]);
  dsp_.SetCeilingDb(values_.values[kLimiterCeiling]);
  dsp_.SetReleaseMs(values_.values[kLimiterRelease]);
  if (changeFd_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(changeFd_.Get(), &one, sizeof one);
  }
  return changed;
}

void ProcessCore::DrainChanges() const {
  uint64_t count = 0;
  if (changeFd_) {
    [[maybe_unused]] const ssize_t n = ::read(changeFd_.Get(), &count, sizeof count);
  }
}

bool ProcessCore::SetMetadata(const std::string &key, const std::string &value) {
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

std::optional<ProcessCore::Clock::time_point> ProcessCore::SaveIfDue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!firstUnsaved_) {
    return std::nullopt;
  }
  const Clock::time_point due = std::min(lastChange_ + kSaveQuiet, *firstUnsaved_ + kSaveLatest);
  if (now < due) {
    return due;
  }
  SaveLocked();
  return std::nullopt;
}

void ProcessCore::SaveIfDirty() {
  std::lock_guard lock(mutex_);
  if (firstUnsaved_) {
    SaveLocked();
  }
}

// A failed write is logged by the store and not retried until the next change: retrying a
// full or read-only disk every few seconds would only flood the log.
void ProcessCore::SaveLocked() {
  store_.Save(values_);
  firstUnsaved_.reset();
}

} // namespace lumatrek::detail
