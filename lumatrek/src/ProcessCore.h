#pragma once

// Everything of a process that outlives a single call: its share of the settings in force
// (SharedSettings) and their storage, the metadata and the signal path. Shared by the process
// handle, the update service and every control connection, so that a client still holding
// it after the process exited sees a frozen process instead of freed memory.
//
// Threads: the metadata and the link to the settings are ordinary-thread state under one
// mutex; the signal path is reached only through Dsp (real-time safe).
#include "Dsp.h"
#include "Settings.h"
#include "SharedSettings.h"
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
  using Clock = SharedSettings::Clock;
  static constexpr Clock::duration kSaveQuiet = SharedSettings::kSaveQuiet;
  static constexpr Clock::duration kSaveLatest = SharedSettings::kSaveLatest;

  // Joins the settings in force for the store's state file (see SharedSettings).
  ProcessCore(unsigned chunkFrames, StateStore store, const SettingValues &initial);
  ~ProcessCore();
  ProcessCore(const ProcessCore &) = delete;
  ProcessCore &operator=(const ProcessCore &) = delete;

  unsigned ChunkFrames() const { return chunk_; }
  Dsp &Signal() { return dsp_; }
  const Dsp &Signal() const { return dsp_; }
  int FileModeSeconds() const { return fileModeSeconds_; }
  std::string StoragePath() const { return storagePath_; }
  bool StorageReadOnly() const { return store_.Options().storageReadOnly; }
  std::string StatePath() const { return store_.StatePath(); }
  // Used by the shared settings of which this process is a member.
  StateStore &Store() { return store_; }

  SettingValues Settings() const;
  // Puts the updates in force at once; the result marks the settings that changed. Empty
  // once the process has exited: it changes nothing then.
  std::optional<std::array<bool, kSettingCount>> Apply(const SettingUpdates &updates,
                                                       Clock::time_point now);

  // False for a name that is not among kMetadata.
  bool SetMetadata(const std::string &key, const std::string &value);
  std::vector<std::pair<std::string, std::string>> Metadata() const;

  // Readable when settings changed or this process became their writer; the update service
  // waits on it.
  int ChangeFd() const { return changeFd_.Get(); }
  void Wake() const;
  void DrainChanges() const;

  // Saves when due (when this process writes the settings); returns when the next save
  // falls due, if one is pending.
  std::optional<Clock::time_point> SaveIfDue(Clock::time_point now);
  // At exit: leaves the shared settings (saving them when this process writes them) and
  // keeps what was in force, frozen.
  void Leave();

private:
  std::shared_ptr<SharedSettings> Shared() const;

  const unsigned chunk_;
  const int fileModeSeconds_;
  const std::string storagePath_;
  Dsp dsp_;
  UniqueFd changeFd_;
  StateStore store_;

  mutable std::mutex mutex_;
  std::shared_ptr<SharedSettings> settings_; // null once left
  SettingValues frozen_;                     // what was in force when it left
  std::vector<std::pair<std::string, std::string>> metadata_;
};

} // namespace lumatrek::detail
