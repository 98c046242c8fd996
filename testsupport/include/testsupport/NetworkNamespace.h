#pragma once

// Network namespaces that a test makes (ip netns, root only): hosts of their own for what
// crosses a network (multicast, several addresses, the same port on two hosts) without
// anything leaving the machine or meeting other tests.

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

private:
  std::string name_;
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
