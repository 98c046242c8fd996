#pragma once

// The settings in force for one state file, shared by the processes of this program that use
// it. A host may create the next process while the current one still runs (a new chunk size,
// a new quantum): the newcomer joins the settings in force instead of reading a file that
// lags behind by the save delay, and from then on it alone writes them. A replaced process
// keeps processing with the same settings, and a change that still reaches it (through a
// connection it kept) changes the shared settings, which the newest process saves. When the
// writer goes, the newest one left takes over its unsaved changes; the last one to go saves
// them. Nothing is lost across the overlap, and a replaced process never writes.
//
// Saves that fail are retried with a growing pause (one ERROR line per run of failures) and
// tried once more at exit.
//
// Threads: ordinary threads; one mutex per set of settings, one for the table of them.
#include "Settings.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumatrek::detail {

class ProcessCore;
class StateStore;

class SharedSettings {
public:
  using Clock = std::chrono::steady_clock;
  // Settings are saved once they have been left alone this long, or at the latest this long
  // after the first unsaved change, so that a dragged slider does not write a file per step.
  static constexpr Clock::duration kSaveQuiet = std::chrono::milliseconds(500);
  static constexpr Clock::duration kSaveLatest = std::chrono::seconds(3);
  static constexpr Clock::duration kMaxRetryPause = std::chrono::minutes(1);

  // Makes `core` a member (and the writer) of the settings of its state file: those in force
  // in a live process of this program, else `initial` with the file's content laid over it.
  // A process without a state file gets settings of its own.
  static std::shared_ptr<SharedSettings> Join(ProcessCore &core, const SettingValues &initial);
  // Ends the membership; the writer first saves what is unsaved (the exit save).
  void Leave(ProcessCore &core);

  SettingValues Values() const;
  // Puts the updates in force in every member's signal path; the result marks what changed.
  std::array<bool, kSettingCount> Apply(const SettingUpdates &updates, Clock::time_point now);
  // Saves when due and `core` is the writer; returns when the next save falls due.
  std::optional<Clock::time_point> SaveIfDue(const ProcessCore &core, Clock::time_point now);

  explicit SharedSettings(std::string statePath) : statePath_(std::move(statePath)) {}

private:
  bool IsWriter(const ProcessCore &core) const;
  void SaveLocked(Clock::time_point now, bool atExit);

  const std::string statePath_;
  mutable std::mutex mutex_;
  SettingValues values_;
  std::vector<ProcessCore *> members_; // oldest first; the newest writes
  std::optional<Clock::time_point> firstUnsaved_;
  Clock::time_point lastChange_{};
  unsigned failures_ = 0;
  std::optional<Clock::time_point> retryAt_;
};

} // namespace lumatrek::detail
