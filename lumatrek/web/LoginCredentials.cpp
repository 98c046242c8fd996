#include "LoginCredentials.h"

#include "Crypto.h"
#include "Immortal.h"
#include "Internal.h"
#include "WebLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace lumatrek::web {
namespace {

std::string FirstSetEnv(const char *a, const char *b) {
  for (const char *name : {a, b}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

bool WriteAll(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> WriteTemporarySecret(const std::string &secret) {
  const char *dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/lumatrek-web-secret-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC); // mode 0600
  if (fd < 0) {
    return std::nullopt;
  }
  const bool ok = WriteAll(fd, secret + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(pattern.c_str());
    return std::nullopt;
  }
  return pattern;
}

struct Generated {
  std::string secret;
  std::string path;
  bool groupReadable = false;
};

// What an existing secret file allows.
enum class SecretFile { Missing, Usable, Refused };

// Reads an operator's (or an earlier run's) secret file. A link is followed: a secret
// mounted by a cluster is one. The file must belong to this user and be unreadable by
// others; readable by its group is accepted with a warning (cluster volumes are often
// mounted so). Anything else is left alone and refused with an ERROR naming it.
SecretFile ReadSecretFile(const std::string &path, std::string &secret,
                          bool *groupReadable = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      return SecretFile::Missing;
    }
    Log(kError, "Web login secret file " + path + " cannot be read: " + std::strerror(errno) +
                    ": login disabled, read-only web console");
    return SecretFile::Refused;
  }
  struct stat st {};
  const bool statOk = ::fstat(fd, &st) == 0;
  const auto describe = [&] {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " (owner " + std::to_string(st.st_uid) + ", mode " + mode + ")";
  };
  std::string refusal;
  if (!statOk || !S_ISREG(st.st_mode)) {
    refusal = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "belongs to another user";
  } else if ((st.st_mode & 007) != 0) {
    refusal = "is readable by others";
  } else if (st.st_size <= 0 || st.st_size > 4096) {
    refusal = "does not hold a secret";
  }
  std::string text;
  if (refusal.empty()) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    if (text.empty()) {
      refusal = "does not hold a secret";
    }
  }
  ::close(fd);
  if (!refusal.empty()) {
    Log(kError, "Web login secret file " + describe() + " " + refusal +
                    ": left as it is, login disabled, read-only web console");
    return SecretFile::Refused;
  }
  if ((st.st_mode & 070) != 0) {
    Log(kWarn, "Web login secret file " + describe() + " is readable by its group");
  }
  if (groupReadable != nullptr) {
    *groupReadable = (st.st_mode & 070) != 0;
  }
  secret = std::move(text);
  return SecretFile::Usable;
}

// Puts a new secret in `path` unless a file is there already (another program may be
// starting on the same storage at this moment): written whole under a temporary name, then
// linked to its name, which fails instead of replacing.
bool CreateSecretFile(const std::string &path, const std::string &secret, bool &exists) {
  exists = false;
  const std::string temp = path + ".tmp" + RandomHex(8);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, secret + "\n") && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  bool linked = false;
  if (written && closed) {
    linked = ::link(temp.c_str(), path.c_str()) == 0;
    exists = !linked && errno == EEXIST;
  }
  ::unlink(temp.c_str());
  return linked;
}

// A program re-creates its processing instance (and so its web server) at run time; the
// secret found or made the first time stays the same for the whole run. An empty path means
// login stays off.
Generated FindOrCreateSecret(const std::string &storageDir, bool storageReadOnly) {
  static std::mutex mutex;
  static detail::Immortal<std::map<std::string, Generated>> table;
  auto &known = *table;
  std::lock_guard lock(mutex);
  if (auto it = known.find(storageDir); it != known.end()) {
    return it->second;
  }
  Generated result;
  bool refused = false;
  if (!storageDir.empty()) {
    const std::string path = storageDir + "/" + kSecretFileName;
    std::string existing;
    bool groupReadable = false;
    SecretFile found = ReadSecretFile(path, existing, &groupReadable);
    if (found == SecretFile::Missing && !storageReadOnly) {
      std::string secret = RandomHex(16);
      bool exists = false;
      if (CreateSecretFile(path, secret, exists)) {
        existing = std::move(secret);
        found = SecretFile::Usable;
      } else if (exists) {
        // The other program's, made just now.
        found = ReadSecretFile(path, existing, &groupReadable);
      }
    }
    if (found == SecretFile::Usable) {
      result = {std::move(existing), path, groupReadable};
    }
    refused = found == SecretFile::Refused;
  }
  if (result.path.empty() && !refused) {
    std::string secret = RandomHex(16);
    if (auto path = WriteTemporarySecret(secret)) {
      result = {std::move(secret), *path};
    } else {
      // Nowhere to put it: nobody can learn this secret, so login stays closed.
      result = {std::move(secret), {}};
    }
  }
  known[storageDir] = result;
  return result;
}

} // namespace

std::optional<std::string> ReadPrivateSecret(const std::string &path) {
  std::string secret;
  if (ReadSecretFile(path, secret) != SecretFile::Usable) {
    return std::nullopt;
  }
  return secret;
}

bool WritePrivateSecret(const std::string &path, const std::string &secret) {
  bool exists = false;
  return CreateSecretFile(path, secret, exists);
}

LoginCredentials LoadLoginCredentials(const std::string &storageDir, bool storageReadOnly) {
  LoginCredentials credentials;
  credentials.user = FirstSetEnv("SETUP_USER", "ADMIN_USER");
  if (credentials.user.empty()) {
    Log(kInfo, "Web login disabled (SETUP_USER or ADMIN_USER not set): read-only web console");
    return credentials;
  }
  credentials.secret = FirstSetEnv("SETUP_SECRET", "ADMIN_SECRET");
  if (!credentials.secret.empty()) {
    Log(kInfo, "Web login enabled for user " + credentials.user);
    return credentials;
  }
  const Generated generated = FindOrCreateSecret(storageDir, storageReadOnly);
  if (generated.path.empty()) {
    Log(kError, "Web login secret for user " + credentials.user +
                    " could not be stored: login disabled, read-only web console");
    credentials.user.clear();
    return credentials;
  }
  credentials.secret = generated.secret;
  Log(kInfo, "Web login enabled for user " + credentials.user + ", its secret is in " +
                 generated.path +
                 (generated.groupReadable ? " (readable by its owner and its group)"
                                          : " (readable by its owner only)"));
  return credentials;
}

} // namespace lumatrek::web
