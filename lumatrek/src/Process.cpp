// Creation and exit of processes, their buffers, processing calls, metadata and auxiliary
// outputs.
#include "Process.h"
#include "CApi.h"

#include "Internal.h"
#include "Parameters.h"
#include "Severity.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace lumatrek::detail {
namespace {

bool IsChunkSupported(unsigned frames) {
  // Walks the zero-terminated list until its 0. A request for 0 frames therefore never matches and
  // is refused.
  for (const unsigned *size = lumatrek_GetPossibleChunkSizeInFrames(); *size != 0; ++size) {
    if (*size == frames) {
      return true;
    }
  }
  return false;
}

bool ParseFlag(const std::string &text, bool *value) {
  // Only these exact lowercase spellings are accepted, so "TRUE" or " 1" fail. On failure *value
  // is left untouched and the caller keeps the option's previous value.
  if (text == "1" || text == "true" || text == "yes" || text == "on") {
    *value = true;
  } else if (text == "0" || text == "false" || text == "no" || text == "off") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// File names are joined to the storage directory: a separator or a dot name would let a
// parameter write anywhere on the machine.
bool IsPlainFileName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

struct ParsedParameters {
  StorageOptions storage;
  SettingValues settings;
};

void WarnBadValue(const std::string &key, const std::string &value) {
  LogLine(kWarn, "Bad value '" + value + "' for parameter " + key + " ignored");
}

// A null storePath gives an empty directory. Entries are handled in order, so a key given twice
// ends with its last valid value. A bad value is logged and leaves whatever was there before.
ParsedParameters ParseParameters(const lumatrek_Parameters *set, const char *storePath) {
  ParsedParameters parsed;
  parsed.storage.directory = storePath != nullptr ? storePath : "";
  if (set == nullptr) {
    return parsed;
  }
  for (const auto &[key, value] : set->entries) {
    StorageOptions &storage = parsed.storage;
    if (key == "FILE_MODE") {
      int seconds = 0;
      // The number must use the whole text: "30s" stops at 's' and is refused. "-5" parses but is
      // refused by the sign check.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) {
        WarnBadValue(key, value);
      } else {
        storage.fileModeSeconds = seconds;
      }
    } else if (key == "STATE_FILENAME" || key == "STATE_ONAIR") {
      if (!IsPlainFileName(value)) {
        WarnBadValue(key, value);
      } else {
        (key == "STATE_FILENAME" ? storage.stateName : storage.onAirName) = value;
      }
    } else if (key == "STORAGE_RO" || key == "STATE_RO") {
      // ParseFlag writes straight into the chosen option; a bad flag leaves it as it was.
      if (!ParseFlag(value,
                     key == "STORAGE_RO" ? &storage.storageReadOnly : &storage.stateReadOnly)) {
        WarnBadValue(key, value);
      }
    } else if (const std::size_t index = FindSetting(key); index != kSettingCount) {
      double number = 0.0;
      if (!ParseNumber(value, &number) || !InRange(index, number)) {
        WarnBadValue(key, value);
      } else {
        parsed.settings.values[index] = number;
      }
    } else {
      LogLine(kWarn, "Unknown parameter " + key + " ignored");
    }
  }
  return parsed;
}

std::unique_ptr<lumatrek_Process> CreateProcess(const char *storePath,
                                                const lumatrek_Parameters *set, unsigned frames) {
  // The chunk size is checked before anything is allocated or any settings are joined.
  if (!IsChunkSupported(frames)) {
    LogLine(kError, "Chunk size " + std::to_string(frames) + " is not supported");
    return nullptr;
  }
  ParsedParameters parsed = ParseParameters(set, storePath);
  if (parsed.storage.fileModeSeconds >= 0) {
    LogLine(kInfo, "File mode for " + std::to_string(parsed.storage.fileModeSeconds) +
                       " seconds: settings are read, not saved");
  }
  auto process = std::make_unique<lumatrek_Process>();
  // Building the core joins the shared settings. If a later step fails, dropping process releases
  // the core, and its destructor leaves them again.
  process->core =
      std::make_shared<ProcessCore>(frames, StateStore(parsed.storage), parsed.settings);
  // Two interleaved channels per frame: 256 frames give 512 floats. The widening to size_t comes
  // before the multiply so it cannot wrap in unsigned.
  process->bufferIn.assign(std::size_t{frames} * 2, 0.0f);
  process->bufferOut.assign(std::size_t{frames} * 2, 0.0f);
  for (unsigned aux = 0; aux < kAuxCount; ++aux) {
    process->auxBuffers[aux].assign(AuxFloats(aux, frames), 0.0f);
  }
  // The stop eventfd is created last and is nonblocking like the core's. Without it the service
  // could not be woken, so creation fails and the partly built process is destroyed.
  process->update.stopFd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!process->update.stopFd) {
    LogLine(kError, std::string("Cannot create the update event: ") + std::strerror(errno));
    return nullptr;
  }
  LogLine(kInfo, "Process created with " + std::to_string(frames) + " frames per chunk");
  return process;
}

} // namespace

std::string StoragePathOf(ProcessHandle process) {
  // A null handle gives an empty path here and false below, not an error.
  return process != nullptr ? process->core->StoragePath() : std::string();
}

bool StorageReadOnlyOf(ProcessHandle process) {
  return process != nullptr && process->core->StorageReadOnly();
}

} // namespace lumatrek::detail

using namespace lumatrek::detail;

// Each C entry point runs in the library's one guard (CApi.h): nothing crosses into the host.
using lumatrek::detail::Guarded;

extern "C" {

ProcessHandle lumatrek_InitProcess3(const char *storePath, ParametersHandle set, unsigned frames) {
  return Guarded<ProcessHandle>("Cannot create the process", nullptr, [&]() -> ProcessHandle {
    // release hands ownership to the host, who must give it back through lumatrek_ExitProcess. A
    // refused chunk size yields null.
    return CreateProcess(storePath, set, frames).release();
  });
}

unsigned lumatrek_GetProcessChunkFrames(ProcessHandle process) {
  return Guarded<unsigned>("lumatrek_GetProcessChunkFrames", 0u, [&]() -> unsigned {
    // 0 for a null handle; otherwise the frames fixed at creation.
    return process != nullptr ? process->core->ChunkFrames() : 0;
  });
}

void lumatrek_ExitProcess(ProcessHandle process) {
  Guarded("lumatrek_ExitProcess", [&] {
    if (process == nullptr) {
      return;
    }
    // Owning the pointer from here on frees the process when the lambda leaves, whichever way it
    // leaves.
    std::unique_ptr<lumatrek_Process> owned(process);
    lumatrek_StopUpdateThread(process);
    {
      // A host that exits without stopping the update thread first still must not leave it
      // running on freed memory: wait until the service has returned.
      std::unique_lock lock(process->update.mutex);
      // Idle means the service never started and Ended that it returned; in Running, Ready or
      // Failed this waits for the service to change state and notify changed.
      process->update.changed.wait(lock, [&] {
        return process->update.state == UpdateControl::State::Idle ||
               process->update.state == UpdateControl::State::Ended;
      });
    }
    for (unsigned aux = 0; aux < kAuxCount; ++aux) {
      // The core may outlive this handle through control connections, so its signal path must stop
      // writing into auxBuffers or host buffers before they go away.
      process->core->Signal().SetAuxDestination(aux, nullptr);
    }
    // Freezes the core's settings for whoever still holds it after the handle is freed.
    process->core->Leave();
  });
}

float *lumatrek_GetBufferIn(ProcessHandle process) {
  return Guarded<float *>("lumatrek_GetBufferIn", nullptr, [&]() -> float * {
    // Each buffer holds two interleaved channels of one chunk, frames * 2 floats, and stays valid
    // until lumatrek_ExitProcess.
    return process != nullptr ? process->bufferIn.data() : nullptr;
  });
}

float *lumatrek_GetBufferOut(ProcessHandle process) {
  return Guarded<float *>("lumatrek_GetBufferOut", nullptr, [&]() -> float * {
    return process != nullptr ? process->bufferOut.data() : nullptr;
  });
}

// Real-time thread.
void lumatrek_ProcessAudio(ProcessHandle process, const float *in, float *out) {
  Guarded("lumatrek_ProcessAudio", [&] {
    if (process == nullptr || in == nullptr || out == nullptr) {
      return;
    }
    // Interleaved L R L R: left starts at in, right at in + 1, and the 2 passed with them is the
    // distance between one channel's samples. The planar call passes 1.
    const float *const ins[2] = {in, in + 1};
    float *const outs[2] = {out, out + 1};
    process->core->Signal().Process(ins, 2, outs, 2);
  });
}

// Real-time thread.
void lumatrek_ProcessAudio_Planar(ProcessHandle process, const float *const in[2],
                                  float *const out[2]) {
  Guarded("lumatrek_ProcessAudio_Planar", [&] {
    // Every channel pointer is checked, not only the arrays, before the signal path reads or
    // writes them.
    if (process == nullptr || in == nullptr || out == nullptr || in[0] == nullptr ||
        in[1] == nullptr || out[0] == nullptr || out[1] == nullptr) {
      return;
    }
    process->core->Signal().Process(in, 1, out, 1);
  });
}

void lumatrek_SetMetadata(ProcessHandle process, const char *key, const char *value) {
  Guarded("lumatrek_SetMetadata", [&] {
    if (process == nullptr || key == nullptr) {
      return;
    }
    try {
      // A null value is stored as an empty string. Errors thrown while storing are logged here
      // rather than returned to the host.
      if (!process->core->SetMetadata(key, value != nullptr ? value : "")) {
        LogLine(kWarn, std::string("Unknown metadata ") + key + " ignored");
      }
    } catch (const std::exception &e) {
      LogLine(kError, std::string("Cannot set metadata: ") + e.what());
    }
  });
}

// The texts are the library's own constants; only the array is allocated.
const char **lumatrek_GetMetadataInfos(ProcessHandle process) {
  return Guarded<const char **>("lumatrek_GetMetadataInfos", nullptr, [&]() -> const char ** {
    if (process == nullptr) {
      return nullptr;
    }
    try {
      constexpr std::size_t count = std::size(kMetadata);
      // Name and description pairs followed by one null: with the three kMetadata entries that is
      // 7 pointers, [name0, desc0, name1, desc1, name2, desc2, null].
      auto infos = std::make_unique<const char *[]>(2 * count + 1);
      for (std::size_t i = 0; i < count; ++i) {
        infos[2 * i] = kMetadata[i].name;
        infos[2 * i + 1] = kMetadata[i].description;
      }
      infos[2 * count] = nullptr;
      return infos.release();
    } catch (const std::exception &) {
      return nullptr;
    }
  });
}

void lumatrek_FreeMetadataInfos(ProcessHandle, const char **infos) {
  // The handle is not used. Only the array is deleted, with the array form matching the
  // allocation; a null infos does nothing.
  Guarded("lumatrek_FreeMetadataInfos", [&] { std::unique_ptr<const char *[]> owned(infos); });
}

AuxiliaryAudioOutputInfo **lumatrek_GetAuxiliaryAudioOutputInfos(ProcessHandle process) {
  return Guarded<AuxiliaryAudioOutputInfo **>(
      "lumatrek_GetAuxiliaryAudioOutputInfos", nullptr, [&]() -> AuxiliaryAudioOutputInfo ** {
        if (process == nullptr) {
          return nullptr;
        }
        try {
          auto list = std::make_unique<AuxiliaryAudioOutputInfo *[]>(kAuxCount + 1);
          // Every info is built into an owning pointer first, so if one allocation throws, those
          // already made are freed. Only once all exist are they moved into the list, a step that
          // cannot throw.
          std::array<std::unique_ptr<AuxiliaryAudioOutputInfo>, kAuxCount> infos;
          for (unsigned aux = 0; aux < kAuxCount; ++aux) {
            infos[aux] = std::make_unique<AuxiliaryAudioOutputInfo>(AuxiliaryAudioOutputInfo{
                kAuxOutputs[aux].name, kAuxOutputs[aux].description, kAuxOutputs[aux].sampleRate,
                kAuxOutputs[aux].channels, process->auxBuffers[aux].data()});
          }
          for (unsigned aux = 0; aux < kAuxCount; ++aux) {
            list[aux] = infos[aux].release();
          }
          list[kAuxCount] = nullptr;
          return list.release();
        } catch (const std::exception &) {
          return nullptr;
        }
      });
}

void lumatrek_FreeAuxiliaryAudioInfos(AuxiliaryAudioOutputInfo **list) {
  Guarded("lumatrek_FreeAuxiliaryAudioInfos", [&] {
    if (list == nullptr) {
      return;
    }
    std::unique_ptr<AuxiliaryAudioOutputInfo *[]> owned(list);
    // Deletes each info up to the null that ends the list, then the array itself as owned goes out
    // of scope.
    for (AuxiliaryAudioOutputInfo **entry = list; *entry != nullptr; ++entry) {
      std::unique_ptr<AuxiliaryAudioOutputInfo> info(*entry);
    }
  });
}

// The host names the buffer to fill, normally the one the info list gave it; NULL stops the
// output. A foreign buffer must hold AuxFloats of that output.
void lumatrek_ActivateAuxiliaryAudioID(ProcessHandle process, const char *name, float *buffer) {
  Guarded("lumatrek_ActivateAuxiliaryAudioID", [&] {
    if (process == nullptr || name == nullptr) {
      return;
    }
    for (unsigned aux = 0; aux < kAuxCount; ++aux) {
      // Names must match exactly. The buffer is passed on as given, and null detaches the output.
      if (std::strcmp(name, kAuxOutputs[aux].name) == 0) {
        process->core->Signal().SetAuxDestination(aux, buffer);
        LogLine(kInfo, std::string("Auxiliary output ") + name +
                           (buffer != nullptr ? " activated" : " deactivated"));
        return;
      }
    }
    // An unknown name changes nothing beyond this warning.
    LogLine(kWarn, std::string("Unknown auxiliary output ") + name + " ignored");
  });
}
}
