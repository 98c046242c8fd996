/*
 * Forwards each leader election callback to the process-wide leader state, ignoring userdata.
 */
#include "rtpproc/ElectionCallbacks.h"

#include "rtpproc/LeaderState.h"

namespace rtpproc {

void OnElected(unsigned int /*userdata*/) { TheLeaderState().OnElected(); }

void OnNotLeader(unsigned int /*userdata*/) { TheLeaderState().OnNotLeader(); }

void OnNewLeader(char *leader, unsigned int /*userdata*/) {
  // A null leader name becomes empty text, which the redirect reads as nobody to forward to.
  TheLeaderState().OnNewLeader(leader != nullptr ? leader : "");
}

void OnLeadingUntil(std::int64_t monotonicNs, unsigned int /*userdata*/) {
  TheLeaderState().OnLeadingUntil(monotonicNs);
}

} // namespace rtpproc
