/*
 * Reads and writes the JSON settings files in one storage directory. The constructor decides once
 * whether the directory is usable. Without it, StatePath is empty, Load does nothing, and Save and
 * Publish write nothing yet return true. Load reads the state file within type and size limits,
 * parses it over the given values, and moves unusable files aside. Save writes the state and
 * on-air files as the options allow and gathers every failure into one message. Both go through
 * WriteFile.
 */
#include "StateStore.h"

#include "Internal.h"
#include "SettingsJson.h"
#include "Severity.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace lumatrek::detail {
namespace {

std::string ErrorText(int error) { return std::strerror(error); }

bool WriteAll(int fd, const std::string &text) {
  // Loops because write may take fewer bytes than offered; each pass continues where the last
  // stopped, EINTR retries, and any other non-positive result fails.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Unique among the processes of this program and, through the pid, among programs.
std::string TemporarySuffix() {
  static std::atomic<unsigned> counter{0};
  // The pid separates processes and the counter separates calls within one, e.g. ".tmp.4242.0"
  // then ".tmp.4242.1".
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

} // namespace

StateStore::StateStore(StorageOptions options) : options_(std::move(options)) {
  if (options_.directory.empty()) {
    LogLine(kInfo, "No storage path, settings are not kept");
    return;
  }
  struct stat st {};
  // stat follows links, so a link to a directory counts. Anything else leaves usable_ false, which
  // turns off reading and writing alike.
  if (::stat(options_.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogLine(kWarn, "Storage directory " + options_.directory +
                       " does not exist, using default settings that are not kept");
    return;
  }
  usable_ = true;
}

std::string StateStore::StatePath() const {
  return usable_ ? options_.directory + "/" + options_.stateName : std::string();
}

bool StateStore::WritesState() const {
  // A file run (fileModeSeconds >= 0) writes neither file. stateReadOnly stops only the state
  // file, so the on-air file may still be written.
  return usable_ && !options_.storageReadOnly && !options_.stateReadOnly &&
         options_.fileModeSeconds < 0;
}

bool StateStore::WritesOnAir() const {
  return usable_ && !options_.storageReadOnly && options_.fileModeSeconds < 0;
}

namespace {

enum class ReadResult { Ok, Missing, Refused };

// Never blocks (a FIFO in the file's place opens at once and is refused), follows links,
// reads regular files only, and at most `limit` bytes.
ReadResult ReadStateFile(const std::string &path, std::size_t limit, std::string &text,
                         std::string &reason) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Only ENOENT counts as missing; every other open failure, e.g. EACCES, is a refusal that Load
    // moves aside.
    if (errno == ENOENT) {
      return ReadResult::Missing;
    }
    reason = ErrorText(errno);
    return ReadResult::Refused;
  }
  struct stat st {};
  // fstat checks the descriptor that will be read, not whatever the name points to afterwards.
  if (::fstat(fd.Get(), &st) != 0) {
    reason = ErrorText(errno);
    return ReadResult::Refused;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return ReadResult::Refused;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      reason = ErrorText(errno);
      return ReadResult::Refused;
    }
    if (n == 0) {
      return ReadResult::Ok;
    }
    // Checked before appending, so text never exceeds limit. With the 1 << 20 limit, a file one
    // byte longer than that is refused.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      reason = "larger than " + std::to_string(limit) + " bytes";
      return ReadResult::Refused;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

} // namespace

void StateStore::Load(SettingValues &values) {
  if (!usable_) {
    return;
  }
  const std::string path = StatePath();
  std::string text;
  std::string reason;
  switch (ReadStateFile(path, kMaxFileSize, text, reason)) {
  case ReadResult::Missing:
    LogLine(kWarn, "No state file " + path + ", using default settings");
    return;
  // A refusal and a parse failure both move the file aside; a missing file is only reported.
  case ReadResult::Refused:
    LogLine(kWarn,
            "State file " + path + " cannot be used (" + reason + "), using default settings");
    KeepAside(path);
    return;
  case ReadResult::Ok:
    break;
  }
  // Parsed into a copy, and values is assigned only after the whole text was accepted.
  SettingValues loaded = values;
  std::vector<std::string> warnings;
  if (!SettingsFromJson(text, loaded, warnings)) {
    LogLine(kWarn, "State file " + path + " is corrupt, using default settings");
    KeepAside(path);
    return;
  }
  // Unknown or out-of-range entries only warn; the rest of the file still applies.
  for (const auto &warning : warnings) {
    LogLine(kWarn, "State file " + path + ": " + warning + " ignored");
  }
  values = loaded;
  LogLine(kInfo, "Settings loaded from " + path);
}

// A corrupt file may still hold what somebody wants back: it is moved aside under a name
// that no later save overwrites, never replaced in place.
void StateStore::KeepAside(const std::string &path) {
  // With read-only state the file stays in place, so every later Load warns about it again.
  if (options_.storageReadOnly || options_.stateReadOnly) {
    return;
  }
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The seconds stamp plus the unique suffix keep two copies moved aside within the same second
  // apart.
  const std::string aside = path + ".corrupt." + std::to_string(stamp) + TemporarySuffix();
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    LogLine(kWarn, "Corrupt state file kept as " + aside);
  } else {
    LogLine(kError, "Cannot keep corrupt state file aside: " + ErrorText(errno));
  }
}

bool StateStore::Save(const SettingValues &values, std::string *error) {
  const std::string text = SettingsToJson(values);
  // Each file that fails is named, not only the last one.
  std::string errors;
  const auto write = [&](const std::string &name) {
    std::string failure;
    if (!WriteFile(name, text, &failure)) {
      // The separator goes only between entries, giving "a; b".
      errors += (errors.empty() ? "" : "; ") + failure;
    }
  };
  // The state file goes first; its failure does not keep the on-air file from being written.
  if (WritesState()) {
    write(options_.stateName);
  }
  if (WritesOnAir()) {
    write(options_.onAirName);
  }
  if (errors.empty()) {
    return true;
  }
  *error = std::move(errors);
  return false;
}

bool StateStore::Publish(const SettingValues &values) {
  std::string error;
  // When the on-air file may not be written at all, nothing happens and the result is true.
  if (!WritesOnAir() || WriteFile(options_.onAirName, SettingsToJson(values), &error)) {
    return true;
  }
  LogLine(kError, error);
  return false;
}

// Temporary file, fsync, rename, fsync of the directory: after a crash the name holds the
// old or the new content, and once this returns true the new content survives a power cut.
bool StateStore::WriteFile(const std::string &name, const std::string &text, std::string *error) {
  const std::string path = options_.directory + "/" + name;
  const std::string temporary = path + TemporarySuffix();
  // O_EXCL refuses an existing name instead of writing into a file left by someone else; the umask
  // further limits the 0644 mode.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    *error = "cannot write " + temporary + ": " + ErrorText(errno);
    return false;
  }
  if (!WriteAll(fd.Get(), text) || ::fsync(fd.Get()) != 0) {
    // errno is saved before the close and unlink, which may change it.
    const int code = errno;
    fd.Reset();
    ::unlink(temporary.c_str());
    *error = "cannot write " + temporary + ": " + ErrorText(code);
    return false;
  }
  fd.Reset();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    *error = "cannot replace " + path + ": " + ErrorText(code);
    return false;
  }
  UniqueFd dir(::open(options_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed open or fsync of the directory is ignored: the result is true once the rename
  // succeeded.
  if (dir) {
    ::fsync(dir.Get());
  }
  return true;
}

} // namespace lumatrek::detail
