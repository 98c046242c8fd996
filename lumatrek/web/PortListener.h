#pragma once

// One listening port of the web console: the one place that talks to the HTTP server library
// (libmicrohttpd); everything else of the console sees requests only as WebRequest and
// WebResponse.
//
// The server bounds what a client can hold: memory per connection (request line and headers
// included), the kernel's buffers of its socket, places in all and per address with
// deadlines for a request's head, its body and the taking of its answer (ServerLoop,
// ConnectionPlaces). Bodies arrive in pieces and are kept only for the requests that read
// one, up to their route's ConsoleSite::BodyLimit.
// Requests that ask the processing instance go to the backend threads (BackendPool).
//
// Threads: the loop's thread runs the server (ServerLoop); Start and Stop run on the caller's.

#include "BackendPool.h"
#include "ConsoleSite.h"
#include "ServerLoop.h"
#include "TlsSetup.h"

#include <microhttpd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lumatrek::web {

class PortListener {
public:
  PortListener(int port, bool tls) : port_(port), tls_(tls) {}
  ~PortListener() { Stop(); }
  PortListener(const PortListener &) = delete;
  PortListener &operator=(const PortListener &) = delete;

  int Port() const { return port_; }
  bool Tls() const { return tls_; }
  const char *Kind() const { return tls_ ? "HTTPS" : "HTTP"; }
  bool Running() const { return daemon_ != nullptr; }

  bool Start();
  // Closes the port and every connection; requests waiting for the instance get "busy".
  void Stop();
  bool WaitEnded(std::chrono::steady_clock::time_point deadline) {
    return !pool_ || pool_->WaitEnded(deadline);
  }

  void Attach(std::shared_ptr<ConsoleSite> site);
  // True when no site is left.
  bool Detach(const ConsoleSite *site);

private:
  struct Request;

  static void *OnRequestLine(void *self, const char *target, MHD_Connection *connection);
  static MHD_Result OnRequest(void *self, MHD_Connection *connection, const char *url,
                              const char *method, const char *version, const char *upload,
                              std::size_t *uploadSize, void **state);
  static void OnCompleted(void *self, MHD_Connection *connection, void **state,
                          MHD_RequestTerminationCode code);

  MHD_Result Handle(MHD_Connection *connection, Request &request, const char *url,
                    const char *method, const char *version, const char *upload,
                    std::size_t *uploadSize);
  MHD_Result FirstCall(MHD_Connection *connection, Request &request, const char *url,
                       const char *method, const char *version);
  MHD_Result Respond(MHD_Connection *connection, Request &request);
  MHD_Result Answer(MHD_Connection *connection, const WebResponse &response, bool close);
  std::shared_ptr<ConsoleSite> CurrentSite();

  const int port_;
  const bool tls_;
  std::optional<TlsMaterial> tlsMaterial_; // read by the server at its start
  std::unique_ptr<ServerLoop> loop_;       // outlives the server: it takes its notifications
  MHD_Daemon *daemon_ = nullptr;
  std::shared_ptr<BackendPool> pool_;

  std::mutex mutex_;
  std::vector<std::shared_ptr<ConsoleSite>> sites_; // the newest serves
};

} // namespace lumatrek::web
