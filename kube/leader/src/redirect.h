#pragma once

// TCP port redirect: while this instance waits for leadership, each listed port listens on
// all local addresses and forwards every connection, byte for byte in both directions, to the
// same port on the leader.
//
// Threads per set: one per port (listens, accepts) and one per forwarded connection, which
// connects to the leader and copies both directions with readiness polling. A port's
// connection threads are joined by its port thread, the port threads by StopRedirect, so that
// when StopRedirect returns every thread has ended and every socket of the set is closed.

#include "context.h"
#include "error.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kubeleader {

// One redirect set.
struct proxy {
  CancelFunc cancel;
  std::mutex threadsMutex; // held while the port threads are started or joined
  std::vector<std::thread> threads;
};

// The most connections one port forwards at a time; further clients wait in the listen
// queue until one ends, so that a flood of connections cannot exhaust threads or descriptors.
inline constexpr int kMaxConnectionsPerPort = 128;

// One port of a set, run on its port thread: listens, accepts and forwards until ctx ends or
// accepting fails; every connection of the port is closed before it returns.
Error doRedirect(const ContextPtr &ctx, const std::string &leader, int port);

// The port thread: doRedirect with its log lines.
void RedirectPort(const ContextPtr &ctx, const std::string &leader, int port);

} // namespace kubeleader
