/*
 * Checks LogLimiter::Step against timed cases, each fed in order to a fresh limiter: at most five
 * event lines per window, then one suspend line, then silence. The first event of a later window
 * carries the count of what was left out, and a window starts at an event, not at a fixed
 * boundary.
 */
#include "engine/LogLimiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace engine;

constexpr std::int64_t kSecond = 1'000'000'000;

// One step of a case: the time handed to Step and the three fields its decision must hold.
struct Event {
  std::int64_t at; // nanoseconds
  std::uint32_t skippedLine;
  bool eventLine;
  bool suspendLine;
};

// Each call builds its own limiter, so cases share no state; the index in each message names the
// failing step.
void Expect(const std::vector<Event> &events) {
  LogLimiter limiter;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const LogLimiter::Decision decision = limiter.Step(events[i].at);
    EXPECT_EQ(decision.skippedLine, events[i].skippedLine) << "event " << i;
    EXPECT_EQ(decision.eventLine, events[i].eventLine) << "event " << i;
    EXPECT_EQ(decision.suspendLine, events[i].suspendLine) << "event " << i;
  }
}

TEST(LogLimiterTest, FiveLinesPerWindowThenOneSuspendLine) {
  // The 3 at 11 s counts the suspended event at 5 s and the two left out at 6 s and 10 s.
  Expect({{kSecond, 0, true, false},
          {kSecond + 1, 0, true, false},
          {2 * kSecond, 0, true, false},
          {3 * kSecond, 0, true, false},
          {4 * kSecond, 0, true, false},
          {5 * kSecond, 0, false, true},
          {6 * kSecond, 0, false, false},
          {10 * kSecond, 0, false, false},
          // The window is over: the count of what was left out comes first.
          {11 * kSecond, 3, true, false},
          {12 * kSecond, 0, true, false}});
}

TEST(LogLimiterTest, WindowsAreFixedNotSliding) {
  // The second window starts with the first event after the first ended, not at its end.
  Expect({{kSecond, 0, true, false},
          {kSecond + LogLimiter::kWindowNanoseconds - 1, 0, true, false},
          {kSecond + LogLimiter::kWindowNanoseconds, 0, true, false},
          {kSecond + 3 * LogLimiter::kWindowNanoseconds, 0, true, false}});
}

TEST(LogLimiterTest, QuietWindowReportsNothingSkipped) {
  std::vector<Event> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back({kSecond + i, 0, true, false});
  }
  // Twenty seconds on: the five before stayed within the cap, so no count comes first.
  events.push_back({kSecond + 20 * kSecond, 0, true, false});
  Expect(events);
}

} // namespace
