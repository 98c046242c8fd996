#pragma once

#include <sys/time.h>

#include <cstdint>

namespace plogtest {

// The clock records are stamped with, in microseconds.
inline std::int64_t nowUs() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

} // namespace plogtest
