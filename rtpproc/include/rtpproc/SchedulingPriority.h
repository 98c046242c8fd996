#pragma once

#include "rtpproc/CommandLine.h"

namespace rtpproc {

// Moves the calling thread (only it: threads started before keep their scheduling) to
// SCHED_RR at SCHED_PRIO (default 10, clamped to the SCHED_RR range), or at its current
// real-time priority when that is higher. SCHED_PRIO below 1 leaves the scheduling alone.
// Every outcome is only logged: without CAP_SYS_NICE the program runs on as it is.
void RaiseSchedulingPriority(const EnvLookup &env = ProcessEnvironment);

} // namespace rtpproc
