#pragma once

// One web server of the library (one WebserverHandle): an HTTP and an HTTPS listener, each
// optional, serving one ConsoleSite for a process of this program (local) or for a
// processing instance reached over its JSON control port (remote).
//
// Threads: the listeners' loop and backend threads (see ListenerLease) call the site; the
// caller's thread starts and stops. The site's backend is the only way to the process.

#include "ConsoleSite.h"
#include "ListenerLease.h"
#include "lumatrek.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace lumatrek::web {

class Webserver {
public:
  // A port of 0 leaves that listener off; a port that cannot be had leaves it down.
  Webserver(int httpPort, int httpsPort, std::shared_ptr<ConsoleSite> site);
  ~Webserver(); // stops with a one-second deadline when Stop was not called
  Webserver(const Webserver &) = delete;
  Webserver &operator=(const Webserver &) = delete;

  // Bit 0: HTTP listening, bit 1: HTTPS listening.
  int Status() const;

  // Stops both listeners (their ports are free when this returns) and waits for requests
  // in progress. 0, or 1 when the listeners' threads were still running at the deadline.
  int Stop(std::chrono::milliseconds timeout);

private:
  std::shared_ptr<ConsoleSite> site_;
  ListenerLease http_;
  ListenerLease https_;
  bool stopped_ = false;
};

std::unique_ptr<Webserver> StartLocalWebserver(int httpPort, int httpsPort, ProcessHandle process);
std::unique_ptr<Webserver> StartRemoteWebserver(int httpPort, int httpsPort,
                                                const std::string &address, std::uint16_t jsonPort);

} // namespace lumatrek::web
