#include "testsupport/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace testsupport {

bool Ip(const std::string &arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

NetworkNamespace::NetworkNamespace(const std::string &prefix) {
  static std::atomic<int> count{0};
  name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  testsupport::Ip("netns del " + name_);
  ok_ = testsupport::Ip("netns add " + name_) && Ip("link set lo up");
}

NetworkNamespace::~NetworkNamespace() { testsupport::Ip("netns del " + name_); }

bool NetworkNamespace::Ip(const std::string &arguments) const {
  return testsupport::Ip("-n " + name_ + " " + arguments);
}

NetnsScope::NetnsScope(const std::string &name)
    : previous_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) {
    close(fd);
  }
}

NetnsScope::~NetnsScope() {
  if (previous_ >= 0) {
    setns(previous_, CLONE_NEWNET);
    close(previous_);
  }
}

} // namespace testsupport
