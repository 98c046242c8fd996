#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace kubeleader::test {

inline std::size_t CountEntries(const char *directory) {
  std::size_t count = 0;
  if (DIR *dir = opendir(directory)) {
    while (const dirent *entry = readdir(dir)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
  }
  return count;
}

// This process's threads and open descriptors.
struct Resources {
  std::size_t threads = CountEntries("/proc/self/task");
  std::size_t descriptors = CountEntries("/proc/self/fd") - 1; // less the one counting
  bool operator==(const Resources &) const = default;
};

// Waits until the process is back at the given resources (threads end a moment after they
// signal what the test waits for); false after a minute.
inline bool AwaitResources(const Resources &expected) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(Resources() == expected)) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace kubeleader::test
