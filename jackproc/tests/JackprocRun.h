#pragma once

// The built jackproc run as a child process against a JACK server.

#include "JackServer.h"
#include "testsupport/FreePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace jackproctest {

inline const std::string kJackproc = JACKPROC_BINARY;

inline bool FileContains(const std::string &path, const std::string &text) {
  return ReadFile(path).find(text) != std::string::npos;
}

using testsupport::FreeTcpPort;

// AddressSanitizer refuses a library preloaded ahead of its runtime unless told not to.
inline std::string SanitizerOptionsForPreload() {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
}

// The built jackproc on the server: logging at VERB5, standard error to a file (it may log a
// line per period), the preloaded call counters.
class JackprocRun {
public:
  JackprocRun(const std::string &server, std::vector<std::string> extraArgs = {},
              std::map<std::string, std::string> extraEnv = {}) {
    ChildOptions options;
    options.argv = {
        kJackproc, "-vvvvv", "-D", dir_.Path().string(), "-j", std::to_string(FreeTcpPort())};
    options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
    options.env = {
        {"JACK_DEFAULT_SERVER", server},
        {"JACK_NO_START_SERVER", "1"},
        {"LD_PRELOAD", std::string(PROCESS_COUNTER_LIBRARY) + ":" + SETUP_FAULTS_LIBRARY},
        {"PLANAR_COUNT_FILE", dir_.File("planar")},
        {"CLIENT_CLOSE_FILE", dir_.File("closes")},
        {"ASAN_OPTIONS", SanitizerOptionsForPreload()}};
    for (auto &[name, value] : extraEnv) {
      options.env[name] = value;
    }
    options.stderrPath = dir_.File("stderr");
    child_ = std::make_unique<ChildProcess>(options);
  }

  ChildProcess &Child() { return *child_; }
  std::string Log() const { return ReadFile(dir_.File("stderr")); }
  bool AwaitLog(const std::string &text) {
    return PollUntil([&] { return FileContains(dir_.File("stderr"), text); });
  }
  ExitStatus Wait() { return child_->Wait(kLimit); }
  // Written at exit: "calls runs shortest longest" of the planar processing calls.
  std::string PlanarCounts() const { return ReadFile(dir_.File("planar")); }
  std::string Closes() const { return ReadFile(dir_.File("closes")); }

private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

} // namespace jackproctest
