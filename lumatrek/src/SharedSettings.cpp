/*
 * Keeps one set of settings per state path in a process-wide table of weak pointers, so a process
 * created while another with the same path still runs joins the values in force. Members are
 * listed oldest first, and the last one is the writer. Apply pushes each change to every member's
 * signal path and wakes the writer, whose loop calls SaveIfDue. SaveIfDue debounces saves and
 * backs off after failures. Join and Leave take the table mutex before a settings mutex.
 */
#include "SharedSettings.h"

#include "Immortal.h"
#include "Internal.h"
#include "ProcessCore.h"
#include "Severity.h"

#include <algorithm>
#include <map>

namespace lumatrek::detail {
namespace {

struct Table {
  std::mutex mutex;
  // Weak entries never keep settings alive; once the last owner drops them, lock() yields null.
  std::map<std::string, std::weak_ptr<SharedSettings>> byPath;
};

Table &TheTable() {
  static Immortal<Table> table;
  return *table;
}

// 1 s after the first failure, doubling up to the cap.
SharedSettings::Clock::duration RetryPause(unsigned failures) {
  // Worked: 1 failure gives 1 s, 2 give 2 s, and 6 give 32 s. From 7 on, the shift stays at 6, so
  // the pause is 64 s, which the cap lowers to 60 s.
  const auto pause = std::chrono::seconds(1) * (1u << std::min(failures - 1, 6u));
  return std::min<SharedSettings::Clock::duration>(pause, SharedSettings::kMaxRetryPause);
}

void PushToSignal(ProcessCore &core, const SettingValues &values) {
  core.Signal().SetGainDb(values.values[kInGain]);
  core.Signal().SetCeilingDb(values.values[kLimiterCeiling]);
  core.Signal().SetReleaseMs(values.values[kLimiterRelease]);
}

} // namespace

std::shared_ptr<SharedSettings> SharedSettings::Join(ProcessCore &core,
                                                     const SettingValues &initial) {
  // An empty path means no usable storage; such a core never enters the table and gets settings of
  // its own.
  const std::string path = core.Store().StatePath();
  Table &table = TheTable();
  // Held while the file is read, so that a process of this program that is leaving has
  // saved before a newcomer reads (both hold it).
  std::lock_guard tableLock(table.mutex);
  std::shared_ptr<SharedSettings> settings;
  if (!path.empty()) {
    // operator[] inserts an empty weak pointer for a new path; lock() then yields null and a fresh
    // set is made below.
    settings = table.byPath[path].lock();
  }
  if (settings) {
    LogLine(kInfo, "Settings taken over from the running process");
  } else {
    settings = std::make_shared<SharedSettings>(path);
    settings->values_ = initial;
    core.Store().Load(settings->values_);
    if (!path.empty()) {
      // Entries whose settings no longer exist are pruned before the new one is stored.
      std::erase_if(table.byPath, [](const auto &entry) { return entry.second.expired(); });
      table.byPath[path] = settings;
    }
  }
  std::lock_guard lock(settings->mutex_);
  // Appended last, the newcomer becomes the writer, and its signal path gets the values in force
  // at once.
  settings->members_.push_back(&core);
  PushToSignal(core, settings->values_);
  return settings;
}

void SharedSettings::Leave(ProcessCore &core) {
  Table &table = TheTable();
  std::lock_guard tableLock(table.mutex);
  std::lock_guard lock(mutex_);
  // A core that is not a member, e.g. on a second Leave, changes nothing.
  if (std::find(members_.begin(), members_.end(), &core) == members_.end()) {
    return;
  }
  const bool wasWriter = IsWriter(core);
  // Saved before the erase, because SaveLocked writes through members_.back()'s store, which is
  // this core while it is the writer.
  if (wasWriter && firstUnsaved_) {
    SaveLocked(Clock::now(), true);
  }
  std::erase(members_, &core);
  if (members_.empty()) {
    if (!statePath_.empty()) {
      table.byPath.erase(statePath_);
    }
  } else if (wasWriter) {
    // The new last member is the writer; waking it makes its loop call SaveIfDue for the changes
    // left unsaved.
    members_.back()->Wake(); // the next writer looks at what is still unsaved
  }
}

SettingValues SharedSettings::Values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::array<bool, kSettingCount> SharedSettings::Apply(const SettingUpdates &updates,
                                                      Clock::time_point now) {
  std::array<bool, kSettingCount> changed{};
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    // An update equal to the current value is not a change, so it neither moves the save times nor
    // reaches any signal path.
    changed[i] = updates[i].has_value() && *updates[i] != values_.values[i];
    if (changed[i]) {
      values_.values[i] = *updates[i];
    }
  }
  if (std::none_of(changed.begin(), changed.end(), [](bool c) { return c; })) {
    return changed;
  }
  // firstUnsaved_ stays fixed across later changes, so kSaveLatest bounds the delay from the first
  // change, while lastChange_ follows each one.
  if (!firstUnsaved_) {
    firstUnsaved_ = now;
  }
  lastChange_ = now;
  // Under the lock, so that two clients' changes reach the signal paths in the same order as
  // they reached the settings.
  for (ProcessCore *member : members_) {
    PushToSignal(*member, values_);
  }
  if (!members_.empty()) {
    members_.back()->Wake();
  }
  return changed;
}

std::optional<SharedSettings::Clock::time_point> SharedSettings::SaveIfDue(const ProcessCore &core,
                                                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!firstUnsaved_ || !IsWriter(core)) {
    return std::nullopt;
  }
  // Worked: a first change at 0 s and a last at 2.8 s give min(3.3 s, 3 s) = 3 s, while a lone
  // change at 0 s gives 0.5 s. A pending retry can only push this later.
  Clock::time_point due = std::min(lastChange_ + kSaveQuiet, *firstUnsaved_ + kSaveLatest);
  if (retryAt_) {
    due = std::max(due, *retryAt_);
  }
  if (now < due) {
    return due;
  }
  SaveLocked(now, false);
  // Null after a success, since nothing is left to save; after a failure, the retry time.
  return retryAt_;
}

bool SharedSettings::IsWriter(const ProcessCore &core) const {
  return !members_.empty() && members_.back() == &core;
}

// The settings stay marked unsaved until a save succeeds.
void SharedSettings::SaveLocked(Clock::time_point now, bool atExit) {
  std::string error;
  // The callers hold mutex_ and have checked membership, so members_ is not empty here.
  if (members_.back()->Store().Save(values_, &error)) {
    if (failures_ > 0) {
      LogLine(kInfo, "Settings saved after " + std::to_string(failures_) + " failed attempts");
    }
    firstUnsaved_.reset();
    retryAt_.reset();
    failures_ = 0;
    return;
  }
  // An exit failure schedules no retry and leaves failures_ as it is, so a remaining writer can
  // still save the values.
  if (atExit) {
    LogLine(kError, "Settings not saved at exit: " + error);
    return;
  }
  // Only the first failure of a run logs an error; a later success reports how many failures there
  // were.
  if (++failures_ == 1) {
    LogLine(kError, "Cannot save the settings: " + error + " (retrying)");
  }
  retryAt_ = now + RetryPause(failures_);
}

} // namespace lumatrek::detail
