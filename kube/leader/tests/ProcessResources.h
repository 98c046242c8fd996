#pragma once

#include <dirent.h>

#include <cstddef>
#include <string>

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

// This process's threads and open descriptors. Threads end a moment after they signal what
// the test waits for: a test polls until the process is back at what it had.
struct Resources {
  std::size_t threads = CountEntries("/proc/self/task");
  std::size_t descriptors = CountEntries("/proc/self/fd") - 1; // less the one counting
  bool operator==(const Resources &) const = default;
};

} // namespace kubeleader::test
