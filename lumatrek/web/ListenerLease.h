#pragma once

// A web server's hold on one listening port. Ports are shared within the program: a web
// server that asks for a port another web server of this program already listens on takes
// that listener over (requests now go to the newest site) instead of failing, because a
// host may create its next processing instance before it releases the current one. The
// port closes when the last lease on it is released. A port held by anything else fails.
//
// Threads: each listener has one loop thread (ServerLoop), which runs the HTTP server and
// calls ConsoleSite::Handle for most requests, and two backend threads (BackendPool) for the
// requests that ask the processing instance.

#include <chrono>
#include <memory>

namespace lumatrek::web {

class ConsoleSite;
class PortListener;

class ListenerLease {
public:
  ListenerLease() = default;
  // Binds `port` on all addresses (HTTPS when `tls`), or joins this program's listener on
  // it. The lease is not Up() when the port cannot be had; the reason is logged.
  static ListenerLease Acquire(int port, bool tls, std::shared_ptr<ConsoleSite> site);

  ListenerLease(ListenerLease &&) noexcept;
  ListenerLease &operator=(ListenerLease &&) noexcept;
  ~ListenerLease(); // releases with a short deadline

  // The listener this lease holds is accepting connections.
  bool Up() const;

  // Stops sending requests to this lease's site; when it was the last one, closes the port
  // and its connections at once and waits for the backend threads until the deadline. False
  // when they were still running then (they end in the background).
  bool Release(std::chrono::steady_clock::time_point deadline);

private:
  std::shared_ptr<PortListener> listener_;
  ConsoleSite *site_ = nullptr;
};

} // namespace lumatrek::web
