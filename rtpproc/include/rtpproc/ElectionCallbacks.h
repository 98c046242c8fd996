#pragma once

#include <cstdint>

namespace rtpproc {

// The callbacks that the leadership component calls, for the program's one election state
// (TheLeaderState). The user data is not used.
//
// OnElected runs on a thread started for the call, OnNewLeader on a thread per reported
// change (the text is valid only during the call), OnNotLeader and OnLeadingUntil on the
// election thread: OnLeadingUntil as leadership begins and after each renewal, with 0 before
// OnNotLeader.
void OnElected(unsigned int userdata);
void OnNotLeader(unsigned int userdata);
void OnNewLeader(char *leader, unsigned int userdata);
void OnLeadingUntil(std::int64_t monotonicNs, unsigned int userdata);

} // namespace rtpproc
