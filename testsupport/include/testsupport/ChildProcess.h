#pragma once

// Runs a built program of this tree (or a peer program) as a child process for a test: a clean
// environment with the variables the test gives, standard input and output from and to
// files, standard error to a file or to a pipe the test reads line by line. The child is
// killed when the test leaves early. Under an emulator, programs of this tree start through
// it (Emulator.h).

#include "testsupport/Emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace testsupport {

using Environment = std::map<std::string, std::string>;

// How long a test waits for a child's line, signal handling or end before it gives up and
// fails: only a hung program gets there, not a slow machine.
constexpr std::chrono::seconds kSafetyLimit{120};

struct ChildOptions {
  std::vector<std::string> argv;
  Environment env;          // on top of PATH, HOME and the sanitizers' options
  std::string stdinPath;    // empty: /dev/null
  std::string stdoutPath;   // empty: /dev/null
  std::string stderrPath;   // empty: a pipe that the test reads
  bool closeStdin = false;  // start with descriptor 0 closed instead
  bool closeStdout = false; // start with descriptor 1 closed instead
};

inline ChildOptions Command(std::vector<std::string> argv, Environment env = {}) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  return options;
}

struct ExitStatus {
  bool exited = false; // ended by exit; otherwise by the signal below
  int code = -1;
  int signal = 0;
};

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ChildProcess {
public:
  explicit ChildProcess(const ChildOptions &options) {
    std::vector<std::string> envText;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      static const char *const kept[] = {
          "PATH=", "HOME=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="};
      for (const char *prefix : kept) {
        const std::string name(prefix, std::strlen(prefix) - 1);
        // A variable the test sets replaces the inherited one: the first entry would win.
        if (std::strncmp(*entry, prefix, std::strlen(prefix)) == 0 && !options.env.contains(name)) {
          envText.emplace_back(*entry);
        }
      }
    }
    ExecCommand command = ForThisHost(options.argv.at(0), options.argv);
    emulated_ = command.file != options.argv.at(0);
    for (const auto &[name, value] : options.env) {
      if (emulated_ && name == "LD_PRELOAD") {
        // For the emulated program only: the emulator's own loader cannot load these.
        command.argv.insert(command.argv.begin() + 1, {"-E", name + "=" + value});
      } else {
        envText.push_back(name + "=" + value);
      }
    }
    std::vector<char *> envp;
    for (std::string &text : envText) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> argv = ExecArgv(command);

    int errPipe[2] = {-1, -1};
    if (options.stderrPath.empty() && pipe2(errPipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto path = [](const std::string &p) { return p.empty() ? "/dev/null" : p.c_str(); };
    if (options.closeStdin) {
      posix_spawn_file_actions_addclose(&actions, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, path(options.stdinPath), O_RDONLY, 0);
    }
    if (options.closeStdout) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, path(options.stdoutPath),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (options.stderrPath.empty()) {
      posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int spawned =
        posix_spawnp(&pid_, command.file.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (errPipe[1] >= 0) {
      close(errPipe[1]);
    }
    errFd_ = errPipe[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + options.argv.at(0));
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) {
      close(errFd_);
    }
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const { kill(pid_, signal); }

  // Reads standard error (the pipe) until its text contains what is asked for; false when
  // it ends or the limit passes first.
  bool AwaitStderr(const std::string &text, std::chrono::seconds limit = kSafetyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stderr_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
        return false;
      }
    }
    return true;
  }

  // Reads what the standard error pipe holds now, without waiting (so that a child that logs
  // while the test looks elsewhere never blocks on a full pipe).
  void Drain() {
    while (ReadSome(0)) {
    }
  }

  // Fills the standard error pipe to the brim, so that the child's next log line blocks.
  void FillStderr() const {
    const std::string self = "/proc/self/fd/" + std::to_string(errFd_);
    const int writer = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) {
      throw std::runtime_error("cannot open the pipe for writing");
    }
    const std::string filler(4096, '#');
    while (write(writer, filler.data(), filler.size()) > 0) {
    }
    close(writer);
  }

  // True once the child no longer catches the signal (its handler has run and reset it).
  bool AwaitDefaultAction(int signal, std::chrono::seconds limit = kSafetyLimit) {
    return AwaitCaughtIs(signal, false, limit);
  }

  // True once the child has installed a handler for the signal.
  bool AwaitHandler(int signal, std::chrono::seconds limit = kSafetyLimit) {
    return AwaitCaughtIs(signal, true, limit);
  }

  // Waits for the end (killing the child after the limit) and reads the rest of the pipe.
  ExitStatus Wait(std::chrono::seconds limit = kSafetyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      if (errFd_ < 0 || !ReadSome(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    pid_ = -1;
    while (errFd_ >= 0 && ReadSome(0)) {
    }
    ExitStatus result;
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
  }

  const std::string &Stderr() const { return stderr_; }

private:
  bool AwaitCaughtIs(int signal, bool caught, std::chrono::seconds limit) {
    if (emulated_) {
      // The emulator catches every fatal signal itself and passes it on: what the program
      // catches does not show in its process's status.
      throw std::logic_error("a program's signal handlers cannot be seen under the emulator");
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
          const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          if (((mask & (1ull << (signal - 1))) != 0) == caught) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // False at the end of the pipe or when nothing came within the time given.
  bool ReadSome(int timeoutMs) {
    if (errFd_ < 0) {
      return false;
    }
    pollfd fd{errFd_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = read(errFd_, buffer, sizeof buffer);
    if (n <= 0) {
      close(errFd_);
      errFd_ = -1;
      return false;
    }
    stderr_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool emulated_ = false;
  int errFd_ = -1;
  std::string stderr_;
};

// Runs to the end; standard error comes back through the pipe.
struct Finished {
  ExitStatus status;
  std::string err;
};
inline Finished RunToEnd(const ChildOptions &options) {
  ChildProcess child(options);
  Finished finished;
  finished.status = child.Wait();
  finished.err = child.Stderr();
  return finished;
}

} // namespace testsupport
