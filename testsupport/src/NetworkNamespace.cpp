/*
 * Creates Linux network namespaces by running the `ip` command through the shell, and builds test
 * networks from them: a hub namespace with a bridge, joined by veth pairs to pod namespaces. Each
 * command counts as done only when `ip` exits with status 0. NetnsScope moves the calling thread
 * into a named namespace and back. PodNetwork stops building at its first failed step and keeps
 * the result in ok_.
 */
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
  // The process id and a process-wide counter make the name differ between objects and between
  // processes that run at the same time.
  name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  // Removes any namespace already left under this name so that the add below can succeed. Its
  // result is ignored.
  testsupport::Ip("netns del " + name_);
  // The unqualified Ip here is the member, so it runs with "-n name_" and brings up the loopback
  // device inside the new namespace, not the caller's.
  ok_ = testsupport::Ip("netns add " + name_) && Ip("link set lo up");
}

NetworkNamespace::~NetworkNamespace() { testsupport::Ip("netns del " + name_); }

bool NetworkNamespace::Ip(const std::string &arguments) const {
  return testsupport::Ip("-n " + name_ + " " + arguments);
}

bool NetworkNamespace::Veth(const std::string &ownSide, const NetworkNamespace &other,
                            const std::string &otherSide) const {
  // Both ends are created in this namespace, then the peer end is moved into the other namespace
  // under otherSide.
  return Ip("link add " + ownSide + " type veth peer name " + otherSide + " netns " + other.name_);
}

PodNetwork::PodNetwork(int pods) {
  ok_ = hub_.Ok() && hub_.Ip("link add br0 type bridge") &&
        hub_.Ip("addr add " + std::string(kHubAddress) + "/24 dev br0") &&
        hub_.Ip("link set br0 up");
  for (int i = 0; i < pods && ok_; ++i) {
    // Each pod is added before its links are made, so the destructor of a pod that failed halfway
    // still deletes its namespace.
    const NetworkNamespace &pod = *pods_.emplace_back(std::make_unique<NetworkNamespace>("pod"));
    const std::string hubSide = std::string("h").append(std::to_string(i));
    ok_ = pod.Ok() && hub_.Veth(hubSide, pod, "eth0") &&
          hub_.Ip("link set " + hubSide + " master br0") &&
          hub_.Ip("link set " + hubSide + " up") &&
          pod.Ip("addr add " + Address(i) + "/24 dev eth0") && pod.Ip("link set eth0 up");
  }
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
    // This runs even when the switch failed, and then it only re-enters the namespace the thread
    // is already in.
    setns(previous_, CLONE_NEWNET);
    close(previous_);
  }
}

} // namespace testsupport
