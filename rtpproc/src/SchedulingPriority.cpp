/*
 * Moves the calling thread to round-robin real-time scheduling through the kernel's extended
 * scheduling-attribute calls. The priority comes from SCHED_PRIO when it is set, where a value
 * below 1 disables the change; otherwise it is 10. It is clamped to the round-robin range and
 * never lowers a real-time priority the thread already holds. Every failure only logs a warning.
 */
#include "rtpproc/SchedulingPriority.h"

#include "plog/Log.h"

#include <cli/Numbers.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace rtpproc {
namespace {

constexpr int kDefaultPriority = 10;

// The kernel's scheduling attributes in their first extended form; the C library of the
// target has no wrapper for the calls, so they go through syscall.
struct SchedAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t utilMin;
  std::uint32_t utilMax;
};
// The kernel reads and writes this layout directly, so any change to field order or width would
// misread its data.
static_assert(sizeof(SchedAttributes) == 56);

int GetAttributes(pid_t tid, SchedAttributes &attributes) {
  return static_cast<int>(
      syscall(SYS_sched_getattr, tid, &attributes, static_cast<unsigned>(sizeof attributes), 0u));
}

int SetAttributes(pid_t tid, SchedAttributes &attributes) {
  // sched_setattr takes the structure's size from attributes.size, so that field must be filled in
  // before this call.
  return static_cast<int>(syscall(SYS_sched_setattr, tid, &attributes, 0u));
}

} // namespace

void RaiseSchedulingPriority(const EnvLookup &env) {
  int priority = kDefaultPriority;
  const char *text = env("SCHED_PRIO");
  if (text != nullptr && text[0] != '\0') {
    priority = cli::EnvironmentNumber<int>(text);
    if (priority < 1) {
      LOG_CONSOLE(plog::info) << "Setting process realtime priority has been disabled "
                                 "(SCHED_PRIO=0)";
      return;
    }
  }

  // Only this thread is changed, not the whole process; other threads keep their scheduling.
  const pid_t tid = gettid();
  SchedAttributes attributes{};
  if (GetAttributes(tid, attributes) != 0) {
    if (errno == EPERM) {
      LOG_CONSOLE(plog::warning) << "Failed to get current scheduling priority (not allowed, "
                                    "need CAP SYS_NICE)";
    } else {
      LOG_CONSOLE(plog::warning) << "Failed to get current scheduling priority: "
                                 << std::strerror(errno);
    }
    return;
  }

  // For example, SCHED_PRIO=200 on Linux, where the round-robin range is 1 to 99, becomes 99.
  priority =
      std::clamp(priority, sched_get_priority_min(SCHED_RR), sched_get_priority_max(SCHED_RR));
  if (attributes.policy == SCHED_FIFO || attributes.policy == SCHED_RR) {
    if (static_cast<int>(attributes.priority) >= priority) {
      LOG_CONSOLE(plog::info) << "Process was already with a realtime scheduling and enough "
                                 "priority";
      // A thread already at 50 with a requested 10 keeps 50; the call below applies 50 under
      // round-robin instead of lowering it.
      priority = static_cast<int>(attributes.priority);
    } else {
      LOG_CONSOLE(plog::info) << "Process was already with a realtime scheduling but not "
                                 "enough priority";
    }
  }

  // All other fields read back from the kernel, such as flags, nice and the deadline values, are
  // sent back unchanged.
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_RR;
  attributes.priority = static_cast<std::uint32_t>(priority);
  if (SetAttributes(tid, attributes) == 0) {
    LOG_CONSOLE(plog::info) << "Set realtime priority to " << priority
                            << " (define SCHED_PRIO to force this value)";
  } else if (errno == EPERM) {
    LOG_CONSOLE(plog::warning) << "Failed to set realtime priority (not allowed, need CAP "
                                  "SYS_NICE)";
  } else {
    LOG_CONSOLE(plog::warning) << "Failed to set realtime priority to " << priority << ":"
                               << std::strerror(errno);
  }
}

} // namespace rtpproc
