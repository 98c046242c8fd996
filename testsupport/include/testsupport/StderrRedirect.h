#pragma once

// Test helpers: an in-memory file, a pseudo-terminal, and a scoped redirection of
// standard error onto either.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <common/UniqueFd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace testsupport {

using common::UniqueFd;

// A file without a name; read() returns everything written so far.
class MemFile {
public:
  MemFile() : fd_(::memfd_create("test-stderr", MFD_CLOEXEC)) {
    if (fd_.Get() < 0) {
      throw std::runtime_error("memfd_create failed");
    }
  }
  int fd() const { return fd_.Get(); }
  std::string read() const {
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = ::pread(fd_.Get(), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

private:
  UniqueFd fd_;
};

// A pseudo-terminal in raw mode, so that what is written to the slave side arrives on
// the master side byte for byte (no "\n" to "\r\n" translation).
class PseudoTerminal {
public:
  PseudoTerminal() {
    int master = -1;
    int slave = -1;
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    master_ = UniqueFd(master);
    slave_ = UniqueFd(slave);
  }
  int slave() const { return slave_.Get(); }
  // Everything written so far (the writer has finished: reads until nothing is pending).
  std::string read() const {
    std::string text;
    char buffer[4096];
    pollfd pending{master_.Get(), POLLIN, 0};
    while (::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_.Get(), buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

private:
  UniqueFd master_;
  UniqueFd slave_;
};

// Points file descriptor 2 at another file while it lives.
class StderrRedirect {
public:
  explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
  }
  ~StderrRedirect() {
    std::fflush(stderr);
    ::dup2(saved_.Get(), STDERR_FILENO);
  }
  StderrRedirect(const StderrRedirect &) = delete;
  StderrRedirect &operator=(const StderrRedirect &) = delete;

private:
  UniqueFd saved_;
};

} // namespace testsupport
