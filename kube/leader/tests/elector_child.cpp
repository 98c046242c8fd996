// A small program around the flat interface, for the tests that run several electors as
// processes: it joins the election and reports its callbacks on standard output, with the
// monotonic time in nanoseconds:
//   serviceaccount mounted|seam T | started T | stopped T | new IDENTITY T | result R T
// Commands on standard input: "break" (Leader_Break), "stop" (Leader_Stop). At the end of
// standard input it stops the election, waits for the stop callback and exits.
//
//   kube_leader_elector_child IDENTITY SA_DIR HOST PORT LEASE RENEW RETRY
//
// SA_DIR holds ca.crt and token; the program sees them at the pod's service-account path in a
// private mount namespace (as root), else through the test seam.

#include "election_testing.h"

#include <kubefake/FakeApiServer.h>
#include <kubeleader/leader.h>

#include "plog/CInterface.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex mutex;
std::condition_variable stoppedChanged;
bool stopped = false;

void Report(const std::string &what) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::string line =
      what + " " +
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\n";
  const std::lock_guard lock(mutex);
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

void OnStart(unsigned) { Report("started"); }
void OnStop(unsigned) {
  Report("stopped");
  {
    const std::lock_guard lock(mutex);
    stopped = true;
  }
  stoppedChanged.notify_all();
}
void OnChange(char *leader, unsigned) { Report(std::string("new ") + (*leader ? leader : "-")); }

std::ptrdiff_t ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 8) {
    std::cerr << "usage: kube_leader_elector_child IDENTITY SA_DIR HOST PORT LEASE RENEW RETRY\n";
    return 2;
  }
  // One, or more where an emulator or a sanitizer runs threads of its own in the process.
  // ThreadSanitizer starts its own with the first thread a program makes, and keeps it: a
  // thread started and joined here counts it in (else each exit waited out the limit).
  std::thread([] {}).join();
  const std::ptrdiff_t threadsAtStart = ThreadCount();
  const std::string identity = argv[1], dir = argv[2], host = argv[3], port = argv[4];
  InitConsoleLogger(2);
  std::string why;
  if (kubefake::MountServiceAccount(dir, why)) {
    setenv("KUBERNETES_SERVICE_HOST", host.c_str(), 1);
    setenv("KUBERNETES_SERVICE_PORT", port.c_str(), 1);
    Report("serviceaccount mounted");
  } else {
    Report("serviceaccount seam");
    kubeleader::InClusterSource source{host, port, dir + "/token", dir + "/ca.crt"};
    kubeleader::testing::SetElectionOverrides(
        kubeleader::testing::ElectionOverrides{source, nullptr, {}});
  }
  const std::uint64_t handle = Leader_NewConfig();
  Leader_SetConfigLeaseName(handle, "electors");
  Leader_SetConfigNamespace(handle, "default");
  Leader_SetLeaseDuration(handle, argv[5]);
  Leader_SetRenewDeadline(handle, argv[6]);
  Leader_SetRetryPeriod(handle, argv[7]);
  Leader_SetConfigStartCallback(handle, OnStart, 0);
  Leader_SetConfigStopCallback(handle, OnStop);
  Leader_SetConfigChangeCallback(handle, OnChange);
  Report("result " + std::to_string(Leader_Start(handle, identity.c_str())));
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "break") {
      Leader_Break(handle);
    } else if (command == "stop") {
      Leader_Stop(handle);
    }
  }
  Leader_Stop(handle);
  {
    std::unique_lock lock(mutex);
    stoppedChanged.wait_for(lock, std::chrono::seconds(30), [] { return stopped; });
  }
  // The election thread ends a moment after the stop callback; the process leaves after it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ThreadCount() > threadsAtStart && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
