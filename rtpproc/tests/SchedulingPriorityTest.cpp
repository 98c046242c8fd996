/*
 * Tests how RaiseSchedulingPriority reads SCHED_PRIO: 0 turns it off, unset or empty gives 10, and
 * larger values are clamped to the SCHED_RR maximum. An existing real-time priority that is high
 * enough is kept. Each call runs through Raise on a thread of its own, so only that thread's
 * policy changes, and the result is read back from the kernel. Without the right to use real-time
 * scheduling, the call logs a warning instead. The tests then end through MissingPeer rather than
 * failing.
 */
#include "rtpproc/SchedulingPriority.h"

#include "testsupport/CommandLineArgs.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MissingPeer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

using testsupport::LogCapture;

namespace {

using namespace rtpproc;
using testsupport::FakeEnvironment;

// -1 marks a value not read yet.
struct Scheduling {
  int policy = -1;
  int priority = -1;
};

// From the kernel, for the calling thread: the C library's own view may be a cached one.
Scheduling Current() {
  Scheduling now;
  sched_param param{};
  // Pid 0 names the calling thread here, not the whole process.
  now.policy = sched_getscheduler(0);
  sched_getparam(0, &param);
  now.priority = param.sched_priority;
  return now;
}

// Runs on a thread of its own, so that only that thread's scheduling changes; gives the log
// and the scheduling the thread ended with. start, when given, is put in force first.
struct Outcome {
  std::vector<std::string> lines;
  Scheduling after;
  // Set when the start scheduling could not be put in force; lines and after are then left empty.
  bool startRefused = false;
};

Outcome Raise(const FakeEnvironment &env, const Scheduling *start = nullptr) {
  Outcome outcome;
  // Capturing by reference holds because the thread is joined before the locals go out of scope.
  std::thread thread([&] {
    if (start != nullptr) {
      const sched_param param{start->priority};
      if (pthread_setschedparam(pthread_self(), start->policy, &param) != 0) {
        outcome.startRefused = true;
        return;
      }
    }
    // The capture starts after the start scheduling is in force, so it holds only
    // RaiseSchedulingPriority's lines.
    LogCapture<> log;
    RaiseSchedulingPriority(env.Lookup());
    outcome.lines = log.Texts();
    outcome.after = Current();
  });
  thread.join();
  return outcome;
}

// Without CAP_SYS_NICE (root) the change is refused with a warning; the outcome is one or the
// other.
constexpr const char *kNotAllowed = "not allowed to use real-time scheduling here (needs root)";

bool Refused(const Outcome &outcome) {
  return outcome.lines ==
         std::vector<std::string>{
             "WARN  Failed to set realtime priority (not allowed, need CAP SYS_NICE)"};
}

TEST(RaiseSchedulingPriority, ZeroDisablesIt) {
  const Outcome outcome = Raise(FakeEnvironment{{{"SCHED_PRIO", "0"}}});
  EXPECT_EQ(outcome.lines,
            std::vector<std::string>{
                "INFO  Setting process realtime priority has been disabled (SCHED_PRIO=0)"});
  // Disabled, the thread keeps the default time-sharing policy.
  EXPECT_EQ(outcome.after.policy, SCHED_OTHER);
}

TEST(RaiseSchedulingPriority, TakesTheDefaultOrTheClampedValue) {
  const int max = sched_get_priority_max(SCHED_RR);
  const struct {
    const char *value; // null: unset
    int priority;
  } cases[] = {{nullptr, 10}, {"", 10}, {"20", 20}, {"200", max}};
  for (const auto &c : cases) {
    FakeEnvironment env;
    if (c.value != nullptr) {
      env.variables["SCHED_PRIO"] = c.value;
    }
    const Outcome outcome = Raise(env);
    // Returns from the whole test at the first refusal, so the remaining cases are not tried.
    if (Refused(outcome)) {
      return testsupport::MissingPeer(kNotAllowed);
    }
    EXPECT_EQ(outcome.lines, std::vector<std::string>{"INFO  Set realtime priority to " +
                                                      std::to_string(c.priority) +
                                                      " (define SCHED_PRIO to force this value)"});
    EXPECT_EQ(outcome.after.policy, SCHED_RR);
    EXPECT_EQ(outcome.after.priority, c.priority);
  }
}

TEST(RaiseSchedulingPriority, KeepsAHigherRealtimePriority) {
  // SCHED_FIFO at 50 is above the default 10. Its priority is kept, though the expected policy
  // afterwards is SCHED_RR.
  const Scheduling fifo{SCHED_FIFO, 50};
  const Outcome higher = Raise(FakeEnvironment{}, &fifo);
  if (higher.startRefused) {
    return testsupport::MissingPeer(kNotAllowed);
  }
  EXPECT_EQ(higher.lines,
            (std::vector<std::string>{
                "INFO  Process was already with a realtime scheduling and enough priority",
                "INFO  Set realtime priority to 50 (define SCHED_PRIO to force this value)"}));
  EXPECT_EQ(higher.after.policy, SCHED_RR);
  EXPECT_EQ(higher.after.priority, 50);

  // At 5, below the default 10, the priority is raised to 10. No refusal check here, since the
  // first start already showed real-time scheduling is allowed.
  const Scheduling low{SCHED_FIFO, 5};
  const Outcome lower = Raise(FakeEnvironment{}, &low);
  EXPECT_EQ(lower.lines,
            (std::vector<std::string>{
                "INFO  Process was already with a realtime scheduling but not enough priority",
                "INFO  Set realtime priority to 10 (define SCHED_PRIO to force this value)"}));
  EXPECT_EQ(lower.after.priority, 10);
}

} // namespace
