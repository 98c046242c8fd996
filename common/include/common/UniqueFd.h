#pragma once

#include <unistd.h>

#include <utility>

namespace common {

// Owns one file descriptor (a socket, a pipe end, a file) and closes it when it goes, unless
// it was released first. -1 means none.
class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }
  // Hands the descriptor to the caller, who closes it from now on.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd instead.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      // Nothing to do about a failed close of a descriptor that is given up either way.
      (void)::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

} // namespace common
