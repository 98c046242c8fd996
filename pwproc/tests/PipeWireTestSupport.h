#pragma once

// What the tests of the built pwproc share: the program, the preloaded shim, a private
// headless PipeWire daemon per test, and PipeWire's own tools pointed at it.

#include "testsupport/ChildProcess.h"
#include "testsupport/PollUntil.h"
#include "testsupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pwproctest {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::Command;
using testsupport::Environment;
using testsupport::ExitStatus;
using testsupport::PollUntil;
using testsupport::ReadFile;
using testsupport::TempDir;

inline const std::string kPwproc = PWPROC_BINARY;
inline const std::string kShim = PWPROC_SHIM_LIBRARY;

// The shim goes first; a sanitizer runtime that then comes second must not refuse to start.
inline Environment WithShim(Environment env) {
  env["LD_PRELOAD"] = kShim;
  const char *asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return env;
}

// A headless PipeWire daemon with a runtime directory of its own, so that tests running side
// by side (and other programs on the machine) never share a daemon.
class PipeWireDaemon {
public:
  PipeWireDaemon() {
    ChildOptions options =
        Command({"pipewire", "-c", PWPROC_TEST_DATA "/pipewire-headless.conf"}, Env());
    options.stderrPath = dir_.File("daemon.log");
    daemon_.emplace(options);
    ready_ = testsupport::PollUntil([this] { return Accepting(); });
  }
  ~PipeWireDaemon() {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(std::chrono::seconds(30));
    }
  }
  PipeWireDaemon(const PipeWireDaemon &) = delete;
  PipeWireDaemon &operator=(const PipeWireDaemon &) = delete;

  bool Ready() const { return ready_; }

  // Sends the daemon a signal and waits for its end (killing it when the safety limit passes
  // first); how it ended.
  ExitStatus End(int signal) {
    daemon_->Signal(signal);
    const ExitStatus status = daemon_->Wait();
    daemon_.reset();
    return status;
  }
  const std::filesystem::path &RuntimeDir() const { return dir_.Path(); }

  // What a client of this daemon needs, on top of the test's own variables.
  Environment Env(Environment env = {}) const {
    env["PIPEWIRE_RUNTIME_DIR"] = dir_.Path().string();
    env["XDG_RUNTIME_DIR"] = dir_.Path().string();
    return env;
  }

  // Runs one of PipeWire's tools against this daemon; its standard output, or nothing when it
  // failed.
  std::optional<std::string> Tool(const std::vector<std::string> &argv) const {
    TempDir out;
    ChildOptions options = Command(argv, Env());
    options.stdoutPath = out.File("out");
    ChildProcess tool(options);
    const ExitStatus status = tool.Wait(std::chrono::seconds(60));
    if (!status.exited || status.code != 0) {
      return std::nullopt;
    }
    return ReadFile(options.stdoutPath);
  }

  // The graph's objects as pw-dump gives them.
  nlohmann::json Dump() const {
    const std::optional<std::string> text = Tool({"pw-dump", "--no-colors"});
    if (!text) {
      return nlohmann::json::array();
    }
    nlohmann::json dump = nlohmann::json::parse(*text, nullptr, false);
    return dump.is_array() ? dump : nlohmann::json::array();
  }

private:
  bool Accepting() const {
    const std::string path = (dir_.Path() / "pipewire-0").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
  }

  TempDir dir_;
  std::optional<ChildProcess> daemon_;
  bool ready_ = false;
};

// A node's ports in the graph, by direction and name.
struct NodePorts {
  int node = -1;
  int inFL = -1, inFR = -1, outFL = -1, outFR = -1;
  bool Complete() const { return inFL >= 0 && inFR >= 0 && outFL >= 0 && outFR >= 0; }
};

inline const nlohmann::json *FindNode(const nlohmann::json &dump, const std::string &name) {
  for (const nlohmann::json &object : dump) {
    if (object.value("type", "") == "PipeWire:Interface:Node" &&
        object["info"]["props"].value("node.name", "") == name) {
      return &object;
    }
  }
  return nullptr;
}

inline NodePorts FindPorts(const nlohmann::json &dump, const std::string &nodeName) {
  NodePorts ports;
  const nlohmann::json *node = FindNode(dump, nodeName);
  if (node == nullptr) {
    return ports;
  }
  ports.node = (*node)["id"].get<int>();
  for (const nlohmann::json &object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Port") {
      continue;
    }
    const nlohmann::json &props = object["info"]["props"];
    if (props.value("node.id", -1) != ports.node) {
      continue;
    }
    const bool in = props.value("port.direction", "") == "in";
    const std::string name = props.value("port.name", "");
    const int id = object["id"].get<int>();
    if (name == "FL") {
      (in ? ports.inFL : ports.outFL) = id;
    } else if (name == "FR") {
      (in ? ports.inFR : ports.outFR) = id;
    }
  }
  return ports;
}

} // namespace pwproctest
