#include "rtpproc/ElectionCallbacks.h"

#include "rtpproc/LeaderState.h"

namespace rtpproc {
namespace {

// Lives in the election thread's storage: its destructor runs when that thread ends, after
// the thread's last log line and after it has let go of its elector.
struct ThreadEndNotice {
  ThreadEndNotice() = default;
  ~ThreadEndNotice() { TheLeaderState().ElectionThreadEnded(); }
  ThreadEndNotice(const ThreadEndNotice &) = delete;
  ThreadEndNotice &operator=(const ThreadEndNotice &) = delete;
};

} // namespace

void OnElected(unsigned int /*userdata*/) { TheLeaderState().OnElected(); }

void OnNotLeader(unsigned int /*userdata*/) {
  // The shutdown waits for the end of this thread, not only for this call: the process must
  // not run its static destruction while the election thread still logs.
  thread_local ThreadEndNotice notice;
  TheLeaderState().OnNotLeader();
}

void OnNewLeader(char *leader, unsigned int /*userdata*/) {
  TheLeaderState().OnNewLeader(leader != nullptr ? leader : "");
}

} // namespace rtpproc
