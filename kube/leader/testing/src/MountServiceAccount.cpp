/*
 * Makes a directory appear at the fixed service-account path for this process alone. It enters a
 * new mount namespace, makes / private, then bind-mounts dir onto the path. On failure it returns
 * false with the reason in why.
 */
#include "kubefake/FakeApiServer.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kubefake {

bool MountServiceAccount(const std::string &dir, std::string &why) {
  namespace fs = std::filesystem;
  const fs::path target = "/run/secrets/kubernetes.io/serviceaccount";
  const auto fail = [&why](const std::string &what) {
    why = what + ": " + std::strerror(errno);
    return false;
  };
  if (unshare(CLONE_NEWNS) != 0) {
    return fail("unshare(CLONE_NEWNS)");
  }
  // Nothing mounted here may reach the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("making / private");
  }
  std::error_code error;
  // If the path is missing, a tmpfs goes over its deepest existing ancestor so the path can be
  // created. This hides that ancestor's contents inside this namespace only.
  if (!fs::is_directory(target, error)) {
    fs::path base = target;
    while (!fs::is_directory(base, error)) {
      base = base.parent_path();
    }
    if (mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return fail("tmpfs on " + base.string());
    }
    fs::create_directories(target, error);
    if (error) {
      why = "creating " + target.string() + ": " + error.message();
      return false;
    }
  }
  if (mount(dir.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return fail("binding " + dir);
  }
  return true;
}

} // namespace kubefake
