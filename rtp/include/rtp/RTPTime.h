#pragma once

#include <cstdint>

namespace rtp {

// A time or a duration in seconds. Wall-clock times are seconds since the Unix epoch; the
// double keeps sub-microsecond resolution for present-day times.
class RTPTime {
public:
  constexpr RTPTime(double seconds = 0.0) : seconds_(seconds) {}
  constexpr RTPTime(int64_t seconds, uint32_t microseconds)
      : seconds_(static_cast<double>(seconds) + static_cast<double>(microseconds) * 1e-6) {}

  // Wall clock (CLOCK_REALTIME). Real-time safe: a vDSO call.
  static RTPTime CurrentTime() noexcept;
  // Sleeps for the given duration (nothing for zero or less).
  static void Wait(const RTPTime &delay) noexcept;

  constexpr double GetDouble() const { return seconds_; }
  int64_t GetSeconds() const;
  uint32_t GetMicroSeconds() const;

  // NTP format (seconds since 1900 in 32.32 fixed point) of a wall-clock time.
  uint64_t GetNTPTime() const;
  static RTPTime FromNTPTime(uint64_t ntp);

  RTPTime &operator+=(const RTPTime &t) {
    seconds_ += t.seconds_;
    return *this;
  }
  RTPTime &operator-=(const RTPTime &t) {
    seconds_ -= t.seconds_;
    return *this;
  }
  friend RTPTime operator+(RTPTime a, const RTPTime &b) { return a += b; }
  friend RTPTime operator-(RTPTime a, const RTPTime &b) { return a -= b; }
  friend bool operator<(const RTPTime &a, const RTPTime &b) { return a.seconds_ < b.seconds_; }
  friend bool operator>(const RTPTime &a, const RTPTime &b) { return a.seconds_ > b.seconds_; }
  friend bool operator<=(const RTPTime &a, const RTPTime &b) { return a.seconds_ <= b.seconds_; }
  friend bool operator>=(const RTPTime &a, const RTPTime &b) { return a.seconds_ >= b.seconds_; }

private:
  double seconds_;
};

} // namespace rtp
