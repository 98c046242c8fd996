#pragma once

// A real peer (gst-launch-1.0, ffmpeg) run as a child process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtptest {

// True when the program is found on PATH.
inline bool OnPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string candidate = directories.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Its standard output is read all the time on a thread of its own, so that a peer that
// writes a stream never stalls on a full pipe.
class PeerProcess {
public:
  explicit PeerProcess(const std::vector<std::string> &arguments) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(output[1], STDOUT_FILENO);
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, STDERR_FILENO);
      std::vector<char *> argv;
      for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
      }
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(output[1]);
    output_ = output[0];
    reader_ = std::thread([this] { ReadOutput(); });
  }
  // Ends a child that still runs; joins the reader.
  ~PeerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    if (output_ >= 0) {
      close(output_);
    }
  }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  bool Started() const { return pid_ > 0; }

  // Waits for the child to end; its exit status, or -1.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
      return -1;
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal) {
    if (pid_ > 0 && !exited_) {
      kill(pid_, signal);
    }
  }

  // Waits until the output holds at least size bytes or the child closed it, for at most
  // the patience given; what was read so far.
  std::vector<std::uint8_t> Output(std::size_t size, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    grown_.wait_for(lock, patience, [&] { return buffer_.size() >= size || closed_; });
    return buffer_;
  }

private:
  void ReadOutput() {
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
      const ssize_t n = read(output_, chunk.data(), chunk.size());
      const std::lock_guard lock(mutex_);
      if (n <= 0) {
        closed_ = true;
        grown_.notify_all();
        return;
      }
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + n);
      grown_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::vector<std::uint8_t> buffer_;
  bool closed_ = false;
  std::thread reader_;
};

} // namespace rtptest
