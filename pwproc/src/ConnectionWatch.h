#pragma once

// The main loop's watch on the filter's connection to the PipeWire daemon. A daemon that ends
// or drops the client leaves the filter without a graph for good: nothing would drive it any
// more, and nothing makes it again. The program must not stay up as if it still worked, so
// the watch ends the main loop and the program shuts down in order and ends with a failure,
// for whatever supervises it to start it again.
//
// Main loop thread only: PipeWire delivers the core's errors and the filter's state changes
// there, and the watch is made and dropped there.

#include <pipewire/pipewire.h>

#include <cstdint>

namespace pwproc::impl {

class ConnectionWatch {
public:
  // Watches a connected filter: the core's fatal error on its own connection, and the filter
  // falling into error or back to unconnected. Either logs the reason at ERROR (once) and
  // quits the loop.
  ConnectionWatch(pw_filter *filter, pw_main_loop *loop);
  // Stops watching. Must go before the filter is destroyed: the destruction disconnects it,
  // which is no lost connection, and frees the core that one of the hooks sits on.
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch &) = delete;
  ConnectionWatch &operator=(const ConnectionWatch &) = delete;

  // True once the connection was lost.
  bool Lost() const noexcept { return lost_; }

private:
  static void OnStateChanged(void *data, pw_filter_state old, pw_filter_state state,
                             const char *error) noexcept;
  static void OnCoreError(void *data, std::uint32_t id, int seq, int res,
                          const char *message) noexcept;
  void ConnectionLost(const char *reason, int res) noexcept;

  pw_main_loop *loop_;
  spa_hook filterListener_{};
  spa_hook coreListener_{};
  bool coreWatched_ = false;
  bool lost_ = false;
};

} // namespace pwproc::impl
