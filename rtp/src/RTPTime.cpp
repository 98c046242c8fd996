/*
 * Seconds since the Unix epoch as a double: reads the real-time clock, sleeps, splits the value
 * into whole seconds and microseconds, and converts to and from 64-bit NTP time (seconds since
 * 1900 in the high word, 1/2^32 fractions in the low).
 */
#include "rtp/RTPTime.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace rtp {

namespace {
// Seconds from 1900-01-01 (NTP epoch) to 1970-01-01 (Unix epoch).
constexpr double kNtpEpochOffset = 2208988800.0;
} // namespace

RTPTime RTPTime::CurrentTime() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return RTPTime(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
}

void RTPTime::Wait(const RTPTime &delay) noexcept {
  if (delay.GetDouble() <= 0.0) {
    return;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(delay.GetSeconds());
  ts.tv_nsec = static_cast<long>(delay.GetMicroSeconds()) * 1000;
  // nanosleep writes the time still left into ts, so after a signal the loop sleeps only the
  // remainder rather than the full delay again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t RTPTime::GetSeconds() const { return static_cast<int64_t>(std::floor(seconds_)); }

uint32_t RTPTime::GetMicroSeconds() const {
  const double fraction = seconds_ - std::floor(seconds_);
  const auto us = static_cast<uint32_t>(fraction * 1e6);
  // The clamp covers a fraction just below 1 whose product rounds up to 1000000.
  return us > 999999 ? 999999 : us;
}

uint64_t RTPTime::GetNTPTime() const {
  const double ntp = seconds_ + kNtpEpochOffset;
  if (ntp <= 0.0) {
    return 0;
  }
  const double whole = std::floor(ntp);
  const auto msw = static_cast<uint64_t>(whole) & 0xffffffffu;
  // Example: 0.5 s after the Unix epoch gives msw 2208988800 and lsw 0x80000000.
  const auto lsw = static_cast<uint64_t>((ntp - whole) * 4294967296.0) & 0xffffffffu;
  return (msw << 32) | lsw;
}

RTPTime RTPTime::FromNTPTime(uint64_t ntp) {
  const double msw = static_cast<double>(ntp >> 32);
  const double lsw = static_cast<double>(ntp & 0xffffffffu) / 4294967296.0;
  return RTPTime(msw + lsw - kNtpEpochOffset);
}

} // namespace rtp
