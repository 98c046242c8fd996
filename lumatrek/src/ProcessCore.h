#pragma once

// Everything of a process that outlives a single call: the settings in force and their
// storage, the metadata and the signal path. Shared by the process handle, the update
// service and every control connection, so that a client still holding it after the process
// exited sees a frozen process instead of freed memory.
//
// Threads: the settings, metadata and storage are ordinary-thread state under one mutex;
// the signal path is reached only through Dsp (real-time safe).
#include "Dsp.h"
#include "Settings.h"
#include "StateStore.h"
#include "UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumatrek::detail {

struct MetadataSpec {
  const char *name;
  const char *description;
};

inline constexpr MetadataSpec kMetadata[] = {
    {"name", "Name of this processor, shown in the web console"},
    {"site", "Where this processor runs"},
    {"program", "Programme or stream this processor works on"},
};

class ProcessCore {
public:
  using Clock = std::chrono::steady_clock;
  // Settings are saved once they have been left alone this long, or at the latest this long
  // after the first unsaved change, so that a dragged slider does not write a file per step.
  static constexpr Clock::duration kSaveQuiet = std::chrono::milliseconds(500);
  static constexpr Clock::duration kSaveLatest = std::chrono::seconds(3);

  ProcessCore(unsigned chunkFrames, StateStore store, const SettingValues &initial);

  unsigned ChunkFrames() const { return chunk_; }
  Dsp &Signal() { return dsp_; }
  const Dsp &Signal() const { return dsp_; }
  int FileModeSeconds() const { return fileModeSeconds_; }
  std::string StoragePath() const { return storagePath_; }
  bool StorageReadOnly() const { return store_.Options().storageReadOnly; }
  std::string StatePath() const;

  SettingValues Settings() const;
  // Puts the updates in force at once; the result marks the settings that changed.
  std::array<bool, kSettingCount> Apply(const SettingUpdates &updates, Clock::time_point now);

  // False for a name that is not among kMetadata.
  bool SetMetadata(const std::string &key, const std::string &value);
  std::vector<std::pair<std::string, std::string>> Metadata() const;

  // Readable when settings changed; the update service waits on it.
  int ChangeFd() const { return changeFd_.Get(); }
  void DrainChanges() const;

  // Saves when due; returns when the next save falls due, if one is pending.
  std::optional<Clock::time_point> SaveIfDue(Clock::time_point now);
  // Saves unsaved changes now (at exit).
  void SaveIfDirty();

private:
  void SaveLocked();

  const unsigned chunk_;
  const int fileModeSeconds_;
  const std::string storagePath_;
  Dsp dsp_;
  UniqueFd changeFd_;

  mutable std::mutex mutex_;
  StateStore store_;
  SettingValues values_;
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::optional<Clock::time_point> firstUnsaved_;
  Clock::time_point lastChange_{};
};

} // namespace lumatrek::detail
