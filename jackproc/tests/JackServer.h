#pragma once

// A JACK server of the test's own: the dummy driver (no sound card, no D-Bus) under a server
// name that nobody else uses, so that tests running side by side on one machine never meet.
// The tests with a server still run one at a time (RESOURCE_LOCK in CMakeLists.txt): JACK's
// table of the machine's servers is small.

#include "testsupport/ChildProcess.h"
#include "testsupport/PollUntil.h"
#include "testsupport/TempDir.h"

#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace jackproctest {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::ExitStatus;
using testsupport::PollUntil;
using testsupport::ReadFile;
using testsupport::TempDir;

// Generous: only a test that fails waits this long.
constexpr std::chrono::seconds kLimit{60};

// A server name of this test process's own, different for every server it starts.
inline std::string UniqueServerName() {
  static std::atomic<int> counter{0};
  return "jackproc-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Opens a client on the server, trying again until the server has come up.
inline jack_client_t *OpenClient(const std::string &server, const std::string &name) {
  jack_client_t *client = nullptr;
  PollUntil([&] {
    jack_status_t status{};
    client = jack_client_open(
        name.c_str(),
        static_cast<jack_options_t>(JackServerName | JackNoStartServer | JackUseExactName), &status,
        server.c_str());
    return client != nullptr;
  });
  return client;
}

// jackd with the dummy driver: no sound card, no D-Bus, no realtime scheduling. Stopped with
// SIGTERM at the end (or earlier, by Stop).
class JackServer {
public:
  struct Settings {
    unsigned period = 256;
    unsigned rate = 48000;
    unsigned capturePorts = 2;
    unsigned playbackPorts = 2;
  };

  explicit JackServer(const Settings &settings) : name_(UniqueServerName()) {
    ChildOptions options;
    options.argv = {"jackd", "-n",
                    name_,   "--no-realtime",
                    "-d",    "dummy",
                    "-r",    std::to_string(settings.rate),
                    "-p",    std::to_string(settings.period),
                    "-C",    std::to_string(settings.capturePorts),
                    "-P",    std::to_string(settings.playbackPorts)};
    // It writes a line per late driver cycle: to a file, so that it never waits on a pipe.
    options.stdoutPath = dir_.File("jackd.out");
    options.stderrPath = dir_.File("jackd.err");
    child_ = std::make_unique<ChildProcess>(options);
    AwaitReady();
  }
  ~JackServer() { Stop(); }
  JackServer(const JackServer &) = delete;
  JackServer &operator=(const JackServer &) = delete;

  const std::string &Name() const { return name_; }
  std::string Log() const { return ReadFile(dir_.File("jackd.err")); }

  // SIGTERM and the end of the server.
  ExitStatus Stop() {
    if (!child_) {
      return {};
    }
    child_->Signal(SIGTERM);
    const ExitStatus status = child_->Wait();
    child_.reset();
    RemoveLeftovers();
    return status;
  }

private:
  // The files of this server in /dev/shm: its socket and semaphores.
  std::vector<std::filesystem::path> OwnFiles() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      const std::string file = entry.path().filename().string();
      if (file.find("_" + name_ + "_") != std::string::npos) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  // The server answers once its socket is there; before, each client library attempt would
  // complain on standard error.
  void AwaitReady() {
    PollUntil([&] { return !OwnFiles().empty(); });
    jack_client_t *client = OpenClient(name_, "ready");
    if (client == nullptr) {
      throw std::runtime_error("the JACK server " + name_ + " did not come up:\n" + Log());
    }
    jack_client_close(client);
  }

  // Semaphores of clients that were still there when the server went.
  void RemoveLeftovers() const {
    std::error_code ignored;
    for (const std::filesystem::path &file : OwnFiles()) {
      std::filesystem::remove(file, ignored);
    }
  }

  TempDir dir_;
  std::string name_;
  std::unique_ptr<ChildProcess> child_;
};

} // namespace jackproctest
