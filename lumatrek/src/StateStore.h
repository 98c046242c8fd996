#pragma once

// The settings files of a process in its storage directory: the state file (the saved
// settings, read at start) and the on-air file (the settings in force, for whoever shares the
// directory). Every write goes to a temporary file that is synced and then renamed over the
// old one, so that a crash leaves either the old or the new file, never a torn one.
//
// Threads: ordinary threads only (the update thread, process creation and exit).
#include "Settings.h"

#include <cstddef>
#include <string>

namespace lumatrek::detail {

struct StorageOptions {
  std::string directory; // empty: no storage
  std::string stateName = "lumatrek-state.json";
  std::string onAirName = "lumatrek-onair.json";
  bool storageReadOnly = false; // nothing is written
  bool stateReadOnly = false;   // the state file is read, never written
  int fileModeSeconds = -1;     // >= 0: a file run, which is not on air and keeps the state
};

class StateStore {
public:
  explicit StateStore(StorageOptions options);

  const StorageOptions &Options() const { return options_; }
  // Path of the state file, or empty without storage; processes of one program that share
  // it share their settings.
  std::string StatePath() const;

  // The saved settings laid over `values`. A missing or corrupt file leaves them as they are
  // (with a warning); a corrupt file is renamed aside unless the state is read-only. The file
  // may be a link (a mounted configuration), but must be a regular file of at most
  // kMaxFileSize bytes: anything else (a FIFO, a device, a directory) counts as corrupt.
  void Load(SettingValues &values);
  // Writes the state and on-air files, each as far as it may be written. False when a write
  // failed, with the reason in `error` (not logged: the caller decides how often to say it).
  bool Save(const SettingValues &values, std::string *error);
  // Writes only the on-air file (failures logged).
  bool Publish(const SettingValues &values);

  // Largest state file read: far above anything Save writes.
  static constexpr std::size_t kMaxFileSize = 1 << 20;

private:
  bool WritesState() const;
  bool WritesOnAir() const;
  bool WriteFile(const std::string &name, const std::string &text, std::string *error);
  void KeepAside(const std::string &path);

  StorageOptions options_;
  bool usable_ = false;
};

} // namespace lumatrek::detail
