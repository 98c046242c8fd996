#include "PortListener.h"

#include "AddressText.h"
#include "DaemonOptions.h"
#include "Immortal.h"
#include "LogRateLimit.h"
#include "RequestFraming.h"
#include "UniqueFd.h"
#include "WebLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace lumatrek::web {
namespace {

using Clock = std::chrono::steady_clock;
using Phase = ConnectionPlaces::Phase;

// What every listening port allows: 256 places in all; 32 per address, since a browser opens
// up to six connections and a few browsers behind one address still fit. A request's head
// (with the TLS handshake, and between requests the wait for the next one) has 5 s, a body of
// at most ConsoleSite::kMaxBody 10 s, and an answer 5 s to be taken by its client.
constexpr ConnectionPlaces::Limits kLimits{256, 32, std::chrono::seconds(5),
                                           std::chrono::seconds(10), std::chrono::seconds(5)};
// The server's own connection limit only backs the places up: connections that gave way stay
// with the server until its next turn closes them.
constexpr unsigned kServerConnections = 2 * kLimits.places;
// The server's own idle limit, behind the places' deadlines.
constexpr unsigned kIdleTimeoutSeconds = 30;
// Request line, headers and the server's buffers of one connection.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// The kernel's buffers of every accepted socket (it doubles the values for its bookkeeping),
// fixed so that the kernel does not grow them for clients that send or read slowly: with a
// place's buffers held at this the port ties up some 12 MiB of kernel memory however its
// clients behave. The send buffer takes the page in one piece; pipelined requests wait in
// the client's own buffers until the answers before them have left.
constexpr int kSendBuffer = 16 * 1024;
constexpr int kReceiveBuffer = 8 * 1024;

// What the server library itself reports comes from clients' doings: a few lines a minute.
detail::LogRateLimit &ServerLogLimit() {
  static detail::Immortal<detail::LogRateLimit> limit(10, std::chrono::minutes(1));
  return *limit;
}

void LogLimited(const std::string &text) {
  if (std::string admitted = ServerLogLimit().Admit(text); !admitted.empty()) {
    Log(kVerb, admitted);
  }
}

void OnServerLog(void *, const char *format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  LogLimited("Web server: " + line);
}

std::string PeerAddress(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info != nullptr ? AddressText(info->client_addr) : std::string();
}

std::string Header(MHD_Connection *connection, const char *name) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

MHD_Result CollectHeader(void *list, MHD_ValueKind, const char *name, const char *value) {
  static_cast<HeaderList *>(list)->emplace_back(name, value != nullptr ? value : "");
  return MHD_YES;
}

} // namespace

// One request from its request line to its answer (the server's per-request pointer).
struct PortListener::Request {
  std::string target;   // as sent, before any decoding
  bool started = false; // the headers are in
  WebRequest request;
  bool closeAfter = false; // answered before a body that nobody reads
  std::size_t bodyLimit = 0;
  std::shared_ptr<BackendJob> job;
};

void PortListener::Attach(std::shared_ptr<ConsoleSite> site) {
  std::lock_guard lock(mutex_);
  sites_.push_back(std::move(site));
}

bool PortListener::Detach(const ConsoleSite *site) {
  std::lock_guard lock(mutex_);
  std::erase_if(sites_, [site](auto &s) { return s.get() == site; });
  return sites_.empty();
}

std::shared_ptr<ConsoleSite> PortListener::CurrentSite() {
  std::lock_guard lock(mutex_);
  return sites_.empty() ? nullptr : sites_.back();
}

bool PortListener::Start() {
  if (tls_) {
    tlsMaterial_ = LoadTlsMaterial();
    if (!tlsMaterial_) {
      return false;
    }
  }
  // Bound here, with SO_REUSEADDR only: a port that another program holds fails instead of
  // being shared with it.
  detail::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    Log(kError, std::string("Web server cannot open a socket: ") + std::strerror(errno));
    return false;
  }
  const int yes = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Set on the listening socket, before the handshakes: the accepted sockets take them over
  // and announce a window to match.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // The records of a TLS handshake leave as they are written, not after the client's
  // acknowledgement of the one before (the server packs its answers itself).
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    return false;
  }
  loop_ = std::make_unique<ServerLoop>(std::move(fd), !tls_, kLimits);
  // The pool wakes the loop only until it is stopped, which happens before the loop goes.
  pool_ = std::make_shared<BackendPool>([loop = loop_.get()] { loop->Wake(); });
  if (!pool_->Start()) {
    return false;
  }

  // The server runs no thread and takes no connection of its own: the loop accepts them,
  // hands them over and drives it.
  unsigned flags =
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  DaemonOptions options;
  // The logger first: the server reports through the logger in force when it speaks.
  options.Add(MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<std::intptr_t>(&OnServerLog))
      .Add(MHD_OPTION_CONNECTION_LIMIT, kServerConnections)
      .Add(MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds)
      .Add(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::intptr_t>(kConnectionMemory))
      .Add(MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<std::intptr_t>(&OnRequestLine), this)
      .Add(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<std::intptr_t>(&OnCompleted), this)
      .Add(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<std::intptr_t>(&ServerLoop::OnConnection),
           loop_.get());
  if (tls_) {
    flags |= MHD_USE_TLS;
    options.Add(MHD_OPTION_HTTPS_MEM_CERT, 0, tlsMaterial_->certificatePem.data())
        .Add(MHD_OPTION_HTTPS_MEM_KEY, 0, tlsMaterial_->keyPem.data())
        .Add(MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities));
  }
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &PortListener::OnRequest, this,
                             MHD_OPTION_ARRAY, options.Array(), MHD_OPTION_END);
  if (daemon_ == nullptr || !loop_->Start(daemon_)) {
    Stop();
    return false;
  }
  return true;
}

void PortListener::Stop() {
  if (pool_) {
    pool_->Stop();
  }
  if (loop_) {
    loop_->Stop();
  }
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

void *PortListener::OnRequestLine(void *, const char *target, MHD_Connection *) {
  auto request = std::make_unique<Request>();
  request->target = target != nullptr ? target : "";
  return request.release(); // owned by the server's request pointer until OnCompleted
}

MHD_Result PortListener::OnRequest(void *self, MHD_Connection *connection, const char *url,
                                   const char *method, const char *version, const char *upload,
                                   std::size_t *uploadSize, void **state) {
  try {
    if (*state == nullptr) {
      *state = std::make_unique<Request>().release();
    }
    return static_cast<PortListener *>(self)->Handle(connection, *static_cast<Request *>(*state),
                                                     url, method, version, upload, uploadSize);
  } catch (const std::exception &e) {
    Log(kError, std::string("Web server request failed: ") + e.what());
    return MHD_NO; // closes the connection
  }
}

void PortListener::OnCompleted(void *self, MHD_Connection *connection, void **state,
                               MHD_RequestTerminationCode) {
  std::unique_ptr<Request> done(static_cast<Request *>(*state));
  *state = nullptr;
  // A kept-alive connection now waits for its next request's head.
  static_cast<PortListener *>(self)->loop_->Enter(connection, Phase::Head);
}

MHD_Result PortListener::Handle(MHD_Connection *connection, Request &request, const char *url,
                                const char *method, const char *version, const char *upload,
                                std::size_t *uploadSize) {
  if (!request.started) {
    return FirstCall(connection, request, url, method, version);
  }
  if (*uploadSize != 0) {
    if (request.request.body.size() + *uploadSize > request.bodyLimit) {
      // Bodies longer than announced never get here (the server keeps to the length); the
      // server cannot answer in the middle of a body, so the connection ends.
      return MHD_NO;
    }
    request.request.body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  if (request.job) {
    // Resumed: the backend thread (or the stop) left the answer.
    std::optional<WebResponse> answer = pool_->TakeAnswer(*request.job);
    return Answer(connection, answer ? *answer : ServerBusy(), request.closeAfter);
  }
  // The request is complete, its body too.
  loop_->Enter(connection, Phase::Answer);
  return Respond(connection, request);
}

MHD_Result PortListener::FirstCall(MHD_Connection *connection, Request &request, const char *url,
                                   const char *method, const char *version) {
  request.started = true;
  WebRequest &in = request.request;
  in.method = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
  in.path = url;
  in.contentType = Header(connection, "Content-Type");
  in.contentEncoding = Header(connection, "Content-Encoding");
  in.cookie = Header(connection, "Cookie");
  in.peer = PeerAddress(connection);
  in.tls = tls_;

  HeaderList headers;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &headers);
  if (std::optional<std::string> fault = FramingFault(version, request.target, headers)) {
    LogLimited("Web server refused a request from " + in.peer + ": " + *fault);
    return Answer(connection, ConsoleSite::BadRequest(*fault), true);
  }
  const std::string length = Header(connection, "Content-Length");
  const bool chunked = !Header(connection, "Transfer-Encoding").empty();
  std::optional<std::size_t> announced;
  if (!length.empty()) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
    announced = ec == std::errc() && end == length.data() + length.size() ? value : SIZE_MAX;
  }
  const bool hasBody = chunked || (announced && *announced > 0);
  const bool readsBody = ConsoleSite::WantsBody(in.method, in.path);
  // An answer queued now, before the body, ends the connection after it (the server reads
  // no further request from it): right for refusals, and for a body that nobody reads,
  // which would otherwise be taken for the next request.
  request.bodyLimit = ConsoleSite::BodyLimit(in.method, in.path);
  if (auto refused = ConsoleSite::RefuseBody(in, announced, chunked)) {
    return Answer(connection, *refused, hasBody);
  }
  loop_->Enter(connection, hasBody && readsBody ? Phase::Body : Phase::Answer);
  if (readsBody) {
    return MHD_YES; // the body comes in the next calls
  }
  if (hasBody) {
    request.closeAfter = true;
    return Respond(connection, request);
  }
  // Answered in the call after this one, once the request is complete: the connection then
  // stays open for the next request.
  return MHD_YES;
}

MHD_Result PortListener::Respond(MHD_Connection *connection, Request &request) {
  std::shared_ptr<ConsoleSite> site = CurrentSite();
  if (!site) {
    return Answer(connection, ServerBusy(), true);
  }
  if (!ConsoleSite::NeedsBackend(request.request.method, request.request.path)) {
    return Answer(connection, site->Handle(request.request), request.closeAfter);
  }
  auto job = std::make_shared<BackendJob>();
  job->request = request.request;
  job->site = std::move(site);
  job->connection = connection;
  job->queuedAt = Clock::now();
  request.job = job;
  if (!pool_->Submit(job)) {
    request.job.reset();
    return Answer(connection, ServerBusy(), request.closeAfter);
  }
  return MHD_YES;
}

MHD_Result PortListener::Answer(MHD_Connection *connection, const WebResponse &response,
                                bool close) {
  MHD_Response *reply =
      response.fixedBody.empty()
          ? MHD_create_response_from_buffer(response.body.size(),
                                            const_cast<char *>(response.body.data()),
                                            MHD_RESPMEM_MUST_COPY)
          : MHD_create_response_from_buffer(response.fixedBody.size(),
                                            const_cast<char *>(response.fixedBody.data()),
                                            MHD_RESPMEM_PERSISTENT);
  if (reply == nullptr) {
    return MHD_NO;
  }
  if (!response.contentType.empty()) {
    MHD_add_response_header(reply, "Content-Type", response.contentType.c_str());
  }
  for (const auto &[name, value] : response.headers) {
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  if (close) {
    MHD_add_response_header(reply, "Connection", "close");
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
  MHD_destroy_response(reply);
  if (queued == MHD_YES) {
    loop_->Enter(connection, Phase::Send); // until the client has taken it
  }
  return queued;
}

} // namespace lumatrek::web
