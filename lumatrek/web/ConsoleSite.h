#pragma once

// What the web console serves: the page, its JSON API (read the settings tree, read the
// meters, log in and out, change settings) and the health path. One site per web server;
// the HTTP and HTTPS listeners hand it every request, on their worker threads.

#include "Authenticator.h"
#include "ControlBackend.h"
#include "LogRateLimit.h"
#include "WebExchange.h"
#include "lumatrek.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumatrek::web {

class ConsoleSite {
public:
  static constexpr const char *kSessionCookie = "lumatrek_session";
  // The largest body of any route (BodyLimit).
  static constexpr std::size_t kMaxBody = 4 * 1024;

  // `healthOf` names the process whose health the health path reports (NULL: the default).
  // `clock` paces the log lines of failed logins (default: the steady clock).
  ConsoleSite(std::unique_ptr<ControlBackend> backend, std::shared_ptr<Authenticator> login,
              ProcessHandle healthOf, SteadyClock clock = {});

  // Requests whose body the site reads; every other request is answered before its body is.
  static bool WantsBody(const std::string &method, const std::string &path);
  // The longest body the request's route takes: what a login or a change of settings needs,
  // with room to spare; 0 for requests that read none.
  static std::size_t BodyLimit(const std::string &method, const std::string &path);
  // Requests that ask the processing instance, which may take up to the backend's time limit:
  // a server answers them off its network thread.
  static bool NeedsBackend(const std::string &method, const std::string &path);
  // The refusal of a request from its headers alone (a body in an encoding the site does not
  // read, a chunked one, or one announced longer than its route's BodyLimit), before any of
  // the body is read.
  static std::optional<WebResponse>
  RefuseBody(const WebRequest &request, std::optional<std::size_t> announcedLength, bool chunked);

  // The refusal of a request whose framing cannot be trusted (400).
  static WebResponse BadRequest(const std::string &reason);

  // Thread-safe; answers 503 once the site is retired.
  WebResponse Handle(const WebRequest &request);

  // Stops serving: later requests get 503. True once the requests in progress are answered;
  // false when some were still running at the deadline (they end on their own: the site and
  // the process state they use stay alive while they do).
  bool Retire(std::chrono::steady_clock::time_point deadline);

  ProcessHandle HealthProcess() const { return healthOf_; }

private:
  WebResponse Serve(const WebRequest &request);
  WebResponse Route(const WebRequest &request);
  WebResponse Health() const;
  WebResponse Session(const WebRequest &request);
  WebResponse Login(const WebRequest &request);
  WebResponse Logout(const WebRequest &request);
  WebResponse Tree();
  WebResponse Meters();
  WebResponse Set(const WebRequest &request);
  WebResponse Ask(const std::string &line, bool isChange);
  void LogLimited(detail::LogRateLimit &limit, int severity, const std::string &text);

  const std::unique_ptr<ControlBackend> backend_;
  const std::shared_ptr<Authenticator> login_;
  const ProcessHandle healthOf_;
  const SteadyClock clock_;
  // Guessers write these lines: a few a minute, with the count of those left out.
  detail::LogRateLimit failedLogins_{5, std::chrono::minutes(1)};
  detail::LogRateLimit throttledLogins_{5, std::chrono::minutes(1)};

  std::mutex mutex_;
  std::condition_variable idle_;
  int inFlight_ = 0;
  bool retired_ = false;
};

} // namespace lumatrek::web
