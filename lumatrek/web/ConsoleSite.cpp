/*
 * Answers the web console's requests. Handle wraps Serve, which counts the request in flight under
 * the mutex (503 once Retire has set retired_), checks the received body against the route's
 * limits and passes it to Route, which matches the path against a fixed table and dispatches.
 * Tree, meters and changes go through Ask to the backend, whose answer line must be a JSON object
 * and is then passed on unchanged. Session, login and logout go to the Authenticator, using the
 * session cookie. Retire waits on idle_ until inFlight_ reaches zero or the deadline passes.
 */
#include "ConsoleSite.h"

#include "AppHealth.h"
#include "ConsolePage.h"
#include "WebLog.h"

#include <nlohmann/json.hpp>

namespace lumatrek::web {
namespace {

using nlohmann::json;

constexpr const char *kJson = "application/json";

// no-store keeps browsers and caches from storing settings or session answers.
WebResponse JsonAnswer(int status, std::string body) {
  WebResponse response;
  response.status = status;
  response.contentType = kJson;
  response.body = std::move(body);
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// The json library escapes `text`, so quotes in a reason cannot break the object, e.g.
// {"error":"not found"}.
WebResponse Error(int status, const std::string &text) {
  return JsonAnswer(status, json{{"error", text}}.dump());
}

// Splits the Cookie header at ';', skips leading spaces of each pair and returns the value of the
// first pair that starts with the name and '='. For example, "a=1; lumatrek_session=ab12" gives
// "ab12". Returns an empty string when the cookie is absent.
std::string SessionToken(const std::string &cookieHeader) {
  const std::string name = std::string(ConsoleSite::kSessionCookie) + "=";
  std::size_t pos = 0;
  while (pos < cookieHeader.size()) {
    std::size_t end = cookieHeader.find(';', pos);
    if (end == std::string::npos) {
      end = cookieHeader.size();
    }
    // When only spaces remain, npos is not below `end`, so that pair is skipped.
    std::size_t start = cookieHeader.find_first_not_of(' ', pos);
    if (start < end && cookieHeader.compare(start, name.size(), name) == 0) {
      return cookieHeader.substr(start + name.size(), end - start - name.size());
    }
    // After the last pair `end` is the size, so pos passes it and the loop ends.
    pos = end + 1;
  }
  return {};
}

// HttpOnly hides the token from scripts and SameSite=Strict keeps cross-site requests from
// carrying it. Secure is added only over TLS, since a Secure cookie would not come back over plain
// HTTP. Max-Age=0 is how Logout makes the browser drop it.
std::string SessionCookie(const std::string &value, bool tls, bool expire) {
  std::string cookie = std::string(ConsoleSite::kSessionCookie) + "=" + value +
                       "; Path=/; HttpOnly; SameSite=Strict";
  if (tls) {
    cookie += "; Secure";
  }
  if (expire) {
    cookie += "; Max-Age=0";
  }
  return cookie;
}

// A prefix test, so "application/json; charset=utf-8" passes as well.
bool IsJsonBody(const WebRequest &request) {
  // Browsers send a cross-site form only as a form or plain text: insisting on JSON keeps
  // other sites from changing settings in a logged-in user's name.
  return request.contentType.rfind(kJson, 0) == 0;
}

// On every answer: browsers take the declared type as it is.
void AddNoSniff(WebResponse &response) {
  // Without this check the header would be doubled: RefuseBody's refusals already carry it when
  // Handle adds it again.
  for (const auto &[name, value] : response.headers) {
    if (name == "X-Content-Type-Options") {
      return;
    }
  }
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// Settings trees are a few levels deep. A limit keeps a hostile body from driving the
// recursive parts of the JSON library (dump, destruction) off the end of the stack.
constexpr int kMaxDepth = 32;

// allow_exceptions is false, so malformed text gives a discarded value instead of throwing. Once
// any event is deeper than kMaxDepth, every later callback returns false, discarding what follows.
// Non-objects such as "[1]" or "3" also give nullopt.
std::optional<json> ParseObject(const std::string &text) {
  bool tooDeep = false;
  json value = json::parse(
      text,
      [&tooDeep](int depth, json::parse_event_t, json &) {
        tooDeep = tooDeep || depth > kMaxDepth;
        return !tooDeep;
      },
      false);
  if (tooDeep || value.is_discarded() || !value.is_object()) {
    return std::nullopt;
  }
  return value;
}

// The read-only branches of the settings tree, with the version: what the page refreshes
// several times a second.
json MeterBranches(const json &tree) {
  // A tree with neither key yields {}.
  json meters = json::object();
  for (const auto &[key, value] : tree.items()) {
    if (key == "meters" || key == "version") {
      meters[key] = value;
    }
  }
  return meters;
}

} // namespace

// An empty clock is replaced by the steady clock, so LogLimited can always call clock_.
ConsoleSite::ConsoleSite(std::unique_ptr<ControlBackend> backend,
                         std::shared_ptr<Authenticator> login, ProcessHandle healthOf,
                         SteadyClock clock)
    : backend_(std::move(backend)), login_(std::move(login)), healthOf_(healthOf),
      clock_(clock ? std::move(clock)
                   : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

// An empty result from Admit means the line is held back by the rate limit. Otherwise the returned
// text is logged, which may differ from `text`.
void ConsoleSite::LogLimited(detail::LogRateLimit &limit, int severity, const std::string &text) {
  if (std::string line = limit.Admit(text, clock_()); !line.empty()) {
    Log(severity, line);
  }
}

bool ConsoleSite::WantsBody(const std::string &method, const std::string &path) {
  return BodyLimit(method, path) != 0;
}

// Only two POST routes take a body: login up to 1024 bytes, set up to kMaxBody (4096). Logout and
// every GET get 0, so WantsBody is false for them.
std::size_t ConsoleSite::BodyLimit(const std::string &method, const std::string &path) {
  if (method != "POST") {
    return 0;
  }
  if (path == "/api/login") {
    return 1024; // a user name and a secret
  }
  return path == "/api/set" ? kMaxBody : 0; // the page changes one setting at a time
}

// These are the three routes that reach Ask, through Tree, Meters and Set.
bool ConsoleSite::NeedsBackend(const std::string &method, const std::string &path) {
  return (method == "GET" && (path == "/api/tree" || path == "/api/meters")) ||
         (method == "POST" && path == "/api/set");
}

std::optional<WebResponse> ConsoleSite::RefuseBody(const WebRequest &request,
                                                   std::optional<std::size_t> announcedLength,
                                                   bool chunked) {
  // Routes that read no body are never refused here, even with an encoding or chunks, since their
  // body is never looked at.
  const std::size_t limit = BodyLimit(request.method, request.path);
  if (limit == 0) {
    return std::nullopt; // answered without reading the body
  }
  // Bodies are read as sent: an encoded one is refused rather than expanded, which is where
  // a few hundred bytes become gigabytes.
  std::optional<WebResponse> refused;
  if (!request.contentEncoding.empty() && request.contentEncoding != "identity") {
    refused = Error(415, "Content-Encoding not supported");
  } else if (chunked) {
    // The server reads chunk sizes out of sight of the site, so a chunk announced larger than
    // any body here would only be noticed after its bytes: a body is taken with its length.
    refused = Error(411, "Content-Length required");
  } else if (announcedLength && *announcedLength > limit) {
    // For example, Content-Length 5000 on /api/set exceeds 4096 and gets 413. A request with no
    // announced length and no chunking passes.
    refused = Error(413, "body too large");
  }
  if (refused) {
    AddNoSniff(*refused);
  }
  return refused;
}

// Adds nosniff itself because this answer does not pass through Handle.
WebResponse ConsoleSite::BadRequest(const std::string &reason) {
  WebResponse refused = Error(400, "bad request: " + reason);
  AddNoSniff(refused);
  return refused;
}

// Every answer gets nosniff, including 404, 405 and 503.
WebResponse ConsoleSite::Handle(const WebRequest &request) {
  WebResponse response = Serve(request);
  AddNoSniff(response);
  return response;
}

WebResponse ConsoleSite::Serve(const WebRequest &request) {
  {
    // Testing retired_ and incrementing inFlight_ in one lock means no request can start after
    // Retire sets the flag without Retire's wait counting it.
    std::lock_guard lock(mutex_);
    if (retired_) {
      return Error(503, "web server stopping");
    }
    ++inFlight_;
  }
  // The destructor runs on every return or exception out of this method. It notifies only when the
  // count falls to zero, the one state Retire waits for.
  struct Done {
    ConsoleSite &site;
    ~Done() {
      std::lock_guard lock(site.mutex_);
      if (--site.inFlight_ == 0) {
        site.idle_.notify_all();
      }
    }
  } done{*this};
  // Checks again with the size of the body actually received. For example, 1500 bytes sent to
  // /api/login are refused with 413 here.
  if (auto refused = RefuseBody(request, request.body.size(), false)) {
    return std::move(*refused);
  }
  return Route(request);
}

// retired_ stays set when the wait times out. wait_until returns the predicate's value at the
// deadline.
bool ConsoleSite::Retire(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  retired_ = true;
  return idle_.wait_until(lock, deadline, [this] { return inFlight_ == 0; });
}

WebResponse ConsoleSite::Route(const WebRequest &request) {
  struct Endpoint {
    const char *path;
    const char *method;
  };
  static constexpr Endpoint kEndpoints[] = {
      {"/", "GET"},
      {"/health", "GET"},
      {"/api/tree", "GET"},
      {"/api/meters", "GET"},
      {"/api/session", "GET"},
      {"/api/login", "POST"},
      {"/api/logout", "POST"},
      {"/api/set", "POST"},
  };
  // Paths in the table are unique, so at most one entry matches.
  const Endpoint *route = nullptr;
  for (const Endpoint &r : kEndpoints) {
    if (request.path == r.path) {
      route = &r;
    }
  }
  if (route == nullptr) {
    return Error(404, "not found");
  }
  if (request.method != route->method) {
    WebResponse response = Error(405, "method not allowed");
    // Each path takes one method, so Allow names just that one.
    response.headers.emplace_back("Allow", route->method);
    return response;
  }
  const std::string &path = request.path;
  if (path == "/") {
    WebResponse page;
    page.contentType = "text/html; charset=utf-8";
    // A view of the literal page, so no copy is made per request.
    page.fixedBody = ConsolePageHtml();
    // The page has buttons that change the processing: no other site may frame it.
    page.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    page.headers.emplace_back("X-Frame-Options", "DENY");
    return page;
  }
  if (path == "/health") {
    return Health();
  }
  if (path == "/api/session") {
    return Session(request);
  }
  if (path == "/api/tree") {
    return Tree();
  }
  if (path == "/api/meters") {
    return Meters();
  }
  // Only login, logout and set reach this point. Logout reads no body (its BodyLimit is 0), so its
  // type is not required.
  if (!IsJsonBody(request) && path != "/api/logout") {
    return Error(415, "JSON body expected");
  }
  if (path == "/api/login") {
    return Login(request);
  }
  if (path == "/api/logout") {
    return Logout(request);
  }
  return Set(request);
}

WebResponse ConsoleSite::Health() const {
  // Status, type and text come entirely from AppHealthOf for the configured process.
  const AppHealth health = AppHealthOf(healthOf_);
  WebResponse response;
  response.status = health.code;
  response.contentType = health.contentType;
  response.body = health.text;
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

WebResponse ConsoleSite::Session(const WebRequest &request) {
  // loginEnabled tells the page whether to offer a form. The user name is added only for a valid
  // session.
  const bool loggedIn = login_->Check(SessionToken(request.cookie));
  json answer{{"loginEnabled", login_->LoginEnabled()}, {"loggedIn", loggedIn}};
  if (loggedIn) {
    answer["user"] = login_->User();
  }
  return JsonAnswer(200, answer.dump());
}

// The body must be an object whose user and secret are both strings, e.g. {"user":"a","secret":1}
// gets 400. LoggedIn gives 200 with the cookie, Refused 401, Throttled 429 with Retry-After in
// seconds. Disabled, or any other value, ends in 403.
WebResponse ConsoleSite::Login(const WebRequest &request) {
  const auto body = ParseObject(request.body);
  if (!body || !body->contains("user") || !body->contains("secret") ||
      !(*body)["user"].is_string() || !(*body)["secret"].is_string()) {
    return Error(400, "expected {\"user\":\"...\",\"secret\":\"...\"}");
  }
  const auto result = login_->Login(request.peer, (*body)["user"].get<std::string>(),
                                    (*body)["secret"].get<std::string>());
  switch (result.outcome) {
  case Authenticator::Outcome::LoggedIn: {
    Log(kInfo, "Web login of " + login_->User() + " from " + request.peer);
    WebResponse response =
        JsonAnswer(200, json{{"loggedIn", true}, {"user", login_->User()}}.dump());
    response.headers.emplace_back("Set-Cookie", SessionCookie(result.token, request.tls, false));
    return response;
  }
  case Authenticator::Outcome::Refused:
    // Rate-limited, so a stream of guesses cannot flood the log.
    LogLimited(failedLogins_, kWarn, "Web login failed from " + request.peer);
    return Error(401, "wrong user or secret");
  case Authenticator::Outcome::Throttled: {
    LogLimited(throttledLogins_, kVerb,
               "Web login from " + request.peer + " refused after failed logins, retry in " +
                   std::to_string(result.retryAfter.count()) + " s");
    WebResponse response = Error(429, "too many failed logins, retry later");
    response.headers.emplace_back("Retry-After", std::to_string(result.retryAfter.count()));
    return response;
  }
  case Authenticator::Outcome::Disabled:
    break;
  }
  return Error(403, "login disabled: read-only web console");
}

WebResponse ConsoleSite::Logout(const WebRequest &request) {
  // Answers 200 whether or not the token named a session, and clears the cookie with an empty
  // value.
  login_->Logout(SessionToken(request.cookie));
  WebResponse response = JsonAnswer(200, json{{"loggedIn", false}}.dump());
  response.headers.emplace_back("Set-Cookie", SessionCookie("", request.tls, true));
  return response;
}

// Unreachable maps to 502 and Busy to 503. An answer that is not a JSON object within the depth
// limit gives 502. An "error" member means the instance refused: 400 for a change, since the
// client's values caused it, and 502 for a read.
WebResponse ConsoleSite::Ask(const std::string &line, bool isChange) {
  const BackendAnswer answer = backend_->Exchange(line);
  switch (answer.status) {
  case BackendAnswer::Status::Unreachable:
    return Error(502, "processing instance unreachable");
  case BackendAnswer::Status::Busy:
    return Error(503, "processing instance busy");
  case BackendAnswer::Status::Ok:
    break;
  }
  const auto tree = ParseObject(answer.line);
  if (!tree) {
    return Error(502, "bad answer from the processing instance");
  }
  if (tree->contains("error")) {
    // The instance refused the request (unknown key, value out of range...).
    return JsonAnswer(isChange ? 400 : 502, answer.line);
  }
  return JsonAnswer(200, answer.line);
}

// {"get":null} asks for the whole settings tree.
WebResponse ConsoleSite::Tree() { return Ask(R"({"get":null})", false); }

WebResponse ConsoleSite::Meters() {
  WebResponse response = Tree();
  // A 200 comes from Ask only after its body parsed as an object, so this parse has valid text.
  if (response.status == 200) {
    response.body = MeterBranches(json::parse(response.body)).dump();
  }
  return response;
}

// Checks run in order: login enabled, then session, then body. So a caller without a session
// learns nothing about how its body is judged. An empty object is refused with 400.
WebResponse ConsoleSite::Set(const WebRequest &request) {
  if (!login_->LoginEnabled()) {
    return Error(403, "login disabled: read-only web console");
  }
  if (!login_->Check(SessionToken(request.cookie))) {
    return Error(401, "login required");
  }
  const auto changes = ParseObject(request.body);
  if (!changes || changes->empty()) {
    return Error(400, "expected a JSON object of settings, e.g. {\"in\":{\"gain\":-3}}");
  }
  // Indent -1 keeps the request on the single line the backend exchanges. The replace handler puts
  // U+FFFD in place of invalid UTF-8 instead of throwing.
  const std::string line =
      json{{"set", *changes}}.dump(-1, ' ', false, json::error_handler_t::replace);
  Log(kVerb, "Web change from " + request.peer + ": " + line);
  return Ask(line, true);
}

} // namespace lumatrek::web
