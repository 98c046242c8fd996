#pragma once

// The replay ring: logger 1's only appender copies each record into a lock-free ring of
// 1024 cells, and DrainReplayRing writes the waiting records through logger 0 with the
// time and thread id of the statements that logged them. Any number of threads may log
// into it and any number may drain it at the same time. Writing never locks or blocks
// (it allocates only for texts longer than the small-string buffer); a full ring drops
// and counts the record. Draining writes to standard error under the console appender's
// mutex, so it belongs on an ordinary thread (see ReplayDrainThread).

#include <cstdint>

extern "C" {

// Creates logger 1 with logger 0's maximum (0 without logger 0) and sets the ring up.
// Call on the main thread before any other thread logs; a second call changes nothing.
void StartReplayCapture(void);

// Writes every waiting record through logger 0 and returns when the ring is empty.
void DrainReplayRing(void);

// Records lost to a full ring since the capture started.
std::uint64_t GetReplayDropCount(void);
}
