#include "LoginCredentials.h"

#include "Crypto.h"
#include "Internal.h"
#include "WebLog.h"

#include <cstdlib>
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
};

// A program re-creates its processing instance (and so its web server) at run time; the
// secret found or made the first time stays the same for the whole run.
Generated FindOrCreateSecret(const std::string &storageDir, bool storageReadOnly) {
  static std::mutex mutex;
  static std::map<std::string, Generated> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(storageDir); it != known.end()) {
    return it->second;
  }
  Generated result;
  if (!storageDir.empty()) {
    const std::string path = storageDir + "/" + kSecretFileName;
    if (auto existing = ReadPrivateSecret(path)) {
      result = {*existing, path};
    } else if (!storageReadOnly) {
      std::string secret = RandomHex(16);
      if (WritePrivateSecret(path, secret)) {
        result = {std::move(secret), path};
      }
    }
  }
  if (result.path.empty()) {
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0 && st.st_size > 0 && st.st_size <= 4096) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    if (n > 0) {
      text.resize(static_cast<std::size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
      }
      if (!text.empty()) {
        result = std::move(text);
      }
    }
  }
  ::close(fd);
  return result;
}

bool WritePrivateSecret(const std::string &path, const std::string &secret) {
  const std::string temp = path + ".tmp" + RandomHex(4);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, secret + "\n") && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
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
                 generated.path + " (readable by its owner only)");
  return credentials;
}

} // namespace lumatrek::web
