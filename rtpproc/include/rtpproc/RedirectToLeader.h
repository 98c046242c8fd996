#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rtpproc {

// The port redirect of a waiting process: its HTTP, HTTPS and JSON ports forwarded to the
// same ports of the reported leader, so that clients reach the instance that processes.
//
// New-leader reports arrive on threads of their own, in any order and at the same time, and
// the main thread closes the redirect once it leads or quits. Every change of the set runs
// under one lock, held while the component starts or stops a set: at most one set is alive,
// every set started is stopped again, and none starts after Close (a late report must not
// take the ports that this process's instance is about to bind).
class RedirectToLeader {
public:
  // What the redirect calls of the leadership component; tests give their own.
  struct Calls {
    std::uint64_t (*start)(const char *leader, int count, const int *ports);
    void (*stop)(std::uint64_t handle);
  };
  static Calls ComponentCalls() noexcept;

  explicit RedirectToLeader(Calls calls = ComponentCalls()) : calls_(calls) {}
  ~RedirectToLeader() = default;
  RedirectToLeader(const RedirectToLeader &) = delete;
  RedirectToLeader &operator=(const RedirectToLeader &) = delete;

  // Before the election starts. No ports: nothing is ever redirected.
  void SetPorts(std::vector<int> ports);

  // A new leader was reported: the current set stops, and a set towards the leader starts
  // unless the redirect is closed, the process is quitting or the leader is empty (it just
  // released the Lease: there is nobody to forward to). Blocks while the old set's threads
  // end and while the new set resolves the leader's address.
  void Follow(const std::string &leader, bool quitting);

  // Stops the current set and starts none from now on. Blocks like Follow.
  void Close();

  bool Active() const;

private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  void StopCurrent();

  const Calls calls_;
  mutable std::mutex mutex_;
  std::vector<int> ports_;
  std::uint64_t handle_ = kNone;
  bool closed_ = false;
};

} // namespace rtpproc
