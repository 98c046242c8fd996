#pragma once

#include <sys/time.h>

#include <cstdint>

namespace testsupport {

// The wall clock in microseconds, the clock log records are stamped with.
inline std::int64_t nowUs() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

} // namespace testsupport
