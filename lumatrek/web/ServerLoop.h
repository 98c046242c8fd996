#pragma once

// The event loop of one listening port. The loop accepts connections itself; each waits
// here until its client has sent its first bytes (on the HTTP port, bytes of a TLS handshake
// are closed at once) and is then handed to the HTTP server, libmicrohttpd without threads of
// its own, which the loop drives on the same thread. Every connection holds a place
// (ConnectionPlaces) from its accept to its close. The loop ends the connections that miss a
// deadline (their head, their body or the taking of their answer) or give way to a newcomer, and
// the ones whose client has closed in the middle of a request, by shutting their socket down, which
// the server then takes for the client's close (the server itself may not notice a close that came
// with the last bytes: it stops reading a socket once a read returned less than it asked for).
//
// Threads: the loop's own runs the server and with it every request handler and
// notification; Start and Stop run on the caller's thread. Once the loop has ended, the
// server's own stop (MHD_stop_daemon, on the stopping thread) still sends its last
// notifications here.

#include "ConnectionPlaces.h"
#include "LogRateLimit.h"
#include "UniqueFd.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>

namespace lumatrek::web {

class ServerLoop {
public:
  // `listening`: a bound, listening, non-blocking socket. `refuseTls`: the port speaks plain
  // HTTP, so a connection that opens with a TLS handshake is closed at once.
  ServerLoop(detail::UniqueFd listening, bool refuseTls, ConnectionPlaces::Limits limits);
  ~ServerLoop(); // stops the loop (joins its thread)
  ServerLoop(const ServerLoop &) = delete;
  ServerLoop &operator=(const ServerLoop &) = delete;

  // The server's connection notification (MHD_OPTION_NOTIFY_CONNECTION, with the loop as its
  // closure).
  static void OnConnection(void *self, MHD_Connection *connection, void **socketContext,
                           MHD_ConnectionNotificationCode code);

  // Runs `daemon` (started with MHD_USE_EPOLL, MHD_USE_NO_LISTEN_SOCKET and suspend/resume,
  // without a thread of its own) on the loop's thread; false, with an error line, when that
  // thread cannot be started.
  bool Start(MHD_Daemon *daemon);
  // Ends the loop's thread. The server's connections stay until the server is stopped.
  void Stop();

  // Has the loop turn soon: a connection was resumed. Any thread.
  void Wake();

  // The request on `connection` has entered `phase` (from the request handler).
  void Enter(MHD_Connection *connection, ConnectionPlaces::Phase phase);

private:
  using Id = ConnectionPlaces::Id;
  using Clock = ConnectionPlaces::Clock;

  // A connection's socket: the loop's own until it is handed to the server.
  struct Socket {
    detail::UniqueFd own;
    int fd = -1;
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    std::string peer;
    bool peerClosed = false; // the client has ended its side
  };

  void Run();
  int WaitMs(Clock::time_point now);
  void Accept(Clock::time_point now);
  void PauseAccepting(Clock::time_point now);
  void OnSocket(Id id, std::uint32_t events, Clock::time_point now);
  void HandOver(Id id, bool peerClosed);
  void Started(MHD_Connection *connection, void **socketContext);
  void Closed(void **socketContext);
  // Ends a connection whose place is already forgotten.
  void Drop(Id id);
  // Frees the place of a connection and ends it.
  void Release(Id id);
  void Note(const std::string &text);

  detail::UniqueFd listening_;
  detail::UniqueFd epoll_;
  detail::UniqueFd wake_;
  const bool refuseTls_;
  ConnectionPlaces places_;
  std::unordered_map<Id, Socket> sockets_;
  MHD_Daemon *daemon_ = nullptr;
  Id adding_ = 0; // the connection being handed to the server
  bool acceptPaused_ = false;
  Clock::time_point acceptAgainAt_;
  detail::LogRateLimit notes_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace lumatrek::web
