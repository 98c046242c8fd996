#pragma once

// Helpers of the library's tests: a captured library log, a process with its update thread,
// a sender on a thread of its own, and what they take from testsupport.
#include "lumatrek.h"
#include "testsupport/FreePort.h"
#include "testsupport/Sockets.h"
#include "testsupport/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumatrek::test {

// How long a test waits for an answer or an event before it gives up and fails. Only a hung
// library gets there: a loaded machine (sanitizers, other work) may take seconds for what
// takes milliseconds alone, and that must not decide a verdict.
constexpr int kSafetyMs = 60000;

// The library's log lines, captured for the whole test program.
class CapturedLog {
public:
  static CapturedLog &Instance() {
    static CapturedLog log;
    return log;
  }
  void Install() {
    lumatrek_SetLogSeverity(10);
    lumatrek_SetLoggerCallback(&CapturedLog::Callback);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool Contains(const std::string &part) const {
    std::lock_guard lock(mutex_);
    for (const auto &[severity, text] : lines_) {
      if (text.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Waits until a line contains part; false after the safety limit.
  bool Await(const std::string &part, int safetyMs = kSafetyMs) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, std::chrono::milliseconds(safetyMs), [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const auto &line) {
        return line.second.find(part) != std::string::npos;
      });
    });
  }
  // Every captured line, one per text line.
  std::string Text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto &line : lines_) {
      all += line.second + "\n";
    }
    return all;
  }

private:
  static void Callback(int severity, const char *text) {
    auto &self = Instance();
    {
      std::lock_guard lock(self.mutex_);
      self.lines_.emplace_back(severity, text);
    }
    self.added_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::pair<int, std::string>> lines_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A parameter set, freed when it goes.
class Parameters {
public:
  explicit Parameters(const Pairs &pairs = {}) : set_(lumatrek_NewParameters()) {
    for (const auto &[key, value] : pairs) {
      lumatrek_SetParameter(set_, key.c_str(), value.c_str());
    }
  }
  ~Parameters() { lumatrek_FreeParameters(set_); }
  Parameters(const Parameters &) = delete;
  Parameters &operator=(const Parameters &) = delete;
  ParametersHandle Get() const { return set_; }

private:
  ParametersHandle set_;
};

// A process with, when asked for, its update thread; torn down in the host's order.
class Process {
public:
  Process(const std::string &storePath, const Pairs &pairs = {}, unsigned frames = 64)
      : parameters_(pairs),
        process_(lumatrek_InitProcess3(storePath.c_str(), parameters_.Get(), frames)) {}
  ~Process() { Exit(); }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  ProcessHandle Get() const { return process_; }

  // Starts the update thread on jsonPort; the result of the readiness wait.
  int StartUpdate(uint16_t jsonPort) {
    thread_ = std::thread([this, jsonPort] { lumatrek_StartUpdateThread(process_, jsonPort); });
    return lumatrek_WaitUpdateThreadReady(process_, kSafetyMs);
  }
  void StopUpdate() {
    if (thread_.joinable()) {
      lumatrek_StopUpdateThread(process_);
      thread_.join();
    }
  }
  void Exit() {
    StopUpdate();
    if (process_ != nullptr) {
      lumatrek_ExitProcess(process_);
      process_ = nullptr;
    }
  }

private:
  Parameters parameters_;
  ProcessHandle process_;
  std::thread thread_;
};

using testsupport::FreeTcpPort;
using testsupport::TcpConnection;

// Sends bytes on a thread of its own, for a peer that may stop reading. Leaving the scope, by
// a failed assertion too, shuts the client down, which ends a send still blocked, and joins
// the thread.
class BackgroundSend {
public:
  BackgroundSend(TcpConnection &client, std::string bytes)
      : client_(client), thread_([&client, bytes = std::move(bytes)] { client.Send(bytes); }) {}
  ~BackgroundSend() { client_.Shutdown(); }
  BackgroundSend(const BackgroundSend &) = delete;
  BackgroundSend &operator=(const BackgroundSend &) = delete;

private:
  TcpConnection &client_;
  std::jthread thread_; // joined after the shutdown
};

using testsupport::TempDir;

} // namespace lumatrek::test
