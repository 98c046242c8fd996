#pragma once

// Network namespaces that a test makes (ip netns, root only): hosts of their own for what
// crosses a network (multicast, several addresses, the same port on two hosts) without
// anything leaving the machine or meeting other tests.

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Runs ip(8) with the arguments, its output discarded; whether it succeeded.
bool Ip(const std::string &arguments);

// A network namespace with its loopback interface up, removed with its interfaces at the end.
// Its name carries the prefix, the process id and a count, so that test processes side by side
// never meet; a namespace of that name that a dead process left is removed first.
class NetworkNamespace {
public:
  explicit NetworkNamespace(const std::string &prefix);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace &) = delete;
  NetworkNamespace &operator=(const NetworkNamespace &) = delete;

  // Whether it was made (false without root or iproute2).
  bool Ok() const { return ok_; }
  const std::string &Name() const { return name_; }
  // Runs "ip -n NAME arguments"; whether it succeeded.
  bool Ip(const std::string &arguments) const;
  // The command words that run a program inside.
  std::vector<std::string> Exec() const { return {"ip", "netns", "exec", name_}; }
  // Joins it to the other namespace by a veth pair: ownSide here, otherSide there, both down.
  bool Veth(const std::string &ownSide, const NetworkNamespace &other,
            const std::string &otherSide) const;

private:
  std::string name_;
  bool ok_ = false;
};

// A small cluster's hosts: a hub namespace with a bridge, and pods, each a namespace joined to
// the hub by a veth pair ("eth0" inside the pod, 10.231.0.11 and up).
class PodNetwork {
public:
  static constexpr const char *kHubAddress = "10.231.0.1";

  explicit PodNetwork(int pods);

  bool Ok() const { return ok_; }
  const std::string &Hub() const { return hub_.Name(); }
  const std::string &Pod(int i) const { return pods_.at(static_cast<std::size_t>(i))->Name(); }
  static std::string Address(int i) { return "10.231.0." + std::to_string(11 + i); }

private:
  NetworkNamespace hub_{"pods-hub"};
  std::vector<std::unique_ptr<NetworkNamespace>> pods_;
  bool ok_ = false;
};

// Moves the calling thread into a namespace and back at the end; threads it starts meanwhile
// stay there.
class NetnsScope {
public:
  explicit NetnsScope(const std::string &name);
  ~NetnsScope();
  NetnsScope(const NetnsScope &) = delete;
  NetnsScope &operator=(const NetnsScope &) = delete;
  bool Ok() const { return ok_; }

private:
  int previous_;
  bool ok_ = false;
};

} // namespace testsupport
