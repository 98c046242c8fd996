#pragma once

// Network namespaces made by the test: two joined by a veth pair (a "redirect" side and a
// "leader" side, so that both can use the same port numbers), or pods around a hub. Threads
// enter one with NetnsScope; threads they start stay there.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kubeleader::test {

inline bool Ip(const std::string &arguments) {
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

class NetnsPair {
public:
  static constexpr const char *kRedirectV4 = "10.213.7.1";
  static constexpr const char *kLeaderV4 = "10.213.7.2";
  static constexpr const char *kLeaderV6 = "fd00:213:7::2";

  NetnsPair()
      : redirect_("kleader-r-" + std::to_string(getpid())),
        leader_("kleader-l-" + std::to_string(getpid())) {
    Ip("netns del " + redirect_);
    Ip("netns del " + leader_);
    ok_ = Ip("netns add " + redirect_) && Ip("netns add " + leader_) &&
          Ip("-n " + redirect_ + " link add va type veth peer name vb netns " + leader_) &&
          Ip("-n " + redirect_ + " addr add " + kRedirectV4 + "/30 dev va") &&
          Ip("-n " + leader_ + " addr add " + kLeaderV4 + "/30 dev vb") &&
          Ip("-n " + redirect_ + " addr add fd00:213:7::1/64 dev va nodad") &&
          Ip("-n " + leader_ + " addr add " + kLeaderV6 + "/64 dev vb nodad") &&
          Ip("-n " + redirect_ + " link set va up") && Ip("-n " + leader_ + " link set vb up") &&
          Ip("-n " + redirect_ + " link set lo up") && Ip("-n " + leader_ + " link set lo up");
  }
  ~NetnsPair() {
    Ip("netns del " + redirect_);
    Ip("netns del " + leader_);
  }
  NetnsPair(const NetnsPair &) = delete;
  NetnsPair &operator=(const NetnsPair &) = delete;
  bool Ok() const { return ok_; }
  const std::string &Redirect() const { return redirect_; }
  const std::string &Leader() const { return leader_; }

private:
  std::string redirect_;
  std::string leader_;
  bool ok_ = false;
};

// A hub network namespace with a bridge, and one network namespace per pod joined to it by a
// veth pair ("eth0" inside the pod, 10.231.0.11 and up); the fake listens in the hub.
class PodNetwork {
public:
  static constexpr const char *kHubAddress = "10.231.0.1";

  explicit PodNetwork(int pods) : hub_("rtpel-hub-" + std::to_string(getpid())) {
    Ip("netns del " + hub_);
    ok_ = Ip("netns add " + hub_) && Ip("-n " + hub_ + " link set lo up") &&
          Ip("-n " + hub_ + " link add br0 type bridge") &&
          Ip("-n " + hub_ + " addr add " + kHubAddress + "/24 dev br0") &&
          Ip("-n " + hub_ + " link set br0 up");
    for (int i = 0; i < pods && ok_; ++i) {
      const std::string name = "rtpel-" + std::to_string(getpid()) + "-" + std::to_string(i);
      const std::string hubSide = "h" + std::to_string(i);
      Ip("netns del " + name);
      pods_.push_back(name);
      ok_ = Ip("netns add " + name) &&
            Ip("-n " + hub_ + " link add " + hubSide + " type veth peer name eth0 netns " + name) &&
            Ip("-n " + hub_ + " link set " + hubSide + " master br0") &&
            Ip("-n " + hub_ + " link set " + hubSide + " up") &&
            Ip("-n " + name + " addr add " + Address(i) + "/24 dev eth0") &&
            Ip("-n " + name + " link set eth0 up") && Ip("-n " + name + " link set lo up");
    }
  }
  ~PodNetwork() {
    for (const std::string &name : pods_) {
      Ip("netns del " + name);
    }
    Ip("netns del " + hub_);
  }
  PodNetwork(const PodNetwork &) = delete;
  PodNetwork &operator=(const PodNetwork &) = delete;

  bool Ok() const { return ok_; }
  const std::string &Hub() const { return hub_; }
  const std::string &Pod(int i) const { return pods_.at(static_cast<std::size_t>(i)); }
  static std::string Address(int i) { return "10.231.0." + std::to_string(11 + i); }

private:
  std::string hub_;
  std::vector<std::string> pods_;
  bool ok_ = false;
};

// Moves the calling thread into a namespace and back at the end.
class NetnsScope {
public:
  explicit NetnsScope(const std::string &name)
      : previous_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
      close(fd);
    }
  }
  ~NetnsScope() {
    if (previous_ >= 0) {
      setns(previous_, CLONE_NEWNET);
      close(previous_);
    }
  }
  NetnsScope(const NetnsScope &) = delete;
  NetnsScope &operator=(const NetnsScope &) = delete;
  bool Ok() const { return ok_; }

private:
  int previous_;
  bool ok_ = false;
};

} // namespace kubeleader::test
