// The one file that talks to the HTTP server library (libmicrohttpd); everything else of the
// console sees requests only as WebRequest and WebResponse.
//
// Each listening port has one server thread that runs an epoll loop over every connection,
// so a slow or silent client costs a connection slot and a little memory, never a thread.
// The server bounds what a client can hold: memory per connection (request line and
// headers included), connections in all and per address, idle time. Bodies arrive in
// pieces and are kept only for the requests that read one, up to ConsoleSite::kMaxBody.
// Requests that ask the processing instance may wait for it up to its time limit: the
// connection is suspended and the request handed to a small pool of backend threads, so the
// server thread goes on answering everyone else (the health path above all).

#include "ConsoleSite.h"
#include "Immortal.h"
#include "ListenerLease.h"
#include "LogRateLimit.h"
#include "TlsSetup.h"
#include "WebLog.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace lumatrek::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kConnectionLimit = 256;
// A browser opens up to six connections; a few browsers behind one address still fit.
constexpr unsigned kPerAddressLimit = 32;
constexpr unsigned kIdleTimeoutSeconds = 30;
// Request line, headers and the server's buffers of one connection.
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr int kBackendThreads = 2;
constexpr std::size_t kMaxQueued = 64;
// A request that waited this long for a backend thread is answered "busy" instead.
constexpr auto kMaxQueueWait = std::chrono::seconds(2);

// What the server library itself reports comes from clients' doings: a few lines a minute.
detail::LogRateLimit &ServerLogLimit() {
  static detail::Immortal<detail::LogRateLimit> limit(10, std::chrono::minutes(1));
  return *limit;
}

void OnServerLog(void *, const char *format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  if (std::string admitted = ServerLogLimit().Admit("Web server: " + line); !admitted.empty()) {
    Log(kVerb, admitted);
  }
}

WebResponse Busy() {
  WebResponse response;
  response.status = 503;
  response.contentType = "application/json";
  response.body = R"({"error":"web server busy"})";
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

std::string PeerAddress(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) {
    return {};
  }
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr *address = info->client_addr;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

std::string Header(MHD_Connection *connection, const char *name) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

} // namespace

// A request handed to the backend threads. Shared between the connection's state and the
// thread working on it, because a stop may answer and release the connection first.
struct BackendJob {
  WebRequest request;
  std::shared_ptr<ConsoleSite> site;
  MHD_Connection *connection = nullptr;
  Clock::time_point queuedAt;
  bool done = false;                 // under the pool's mutex
  std::optional<WebResponse> answer; // under the pool's mutex
};

// The backend threads of one listener. Detached: a thread still waiting for a slow
// instance at the stop deadline ends on its own, holding the pool alive meanwhile.
class BackendPool : public std::enable_shared_from_this<BackendPool> {
public:
  // False when the threads could not be started (a process or thread limit).
  bool Start() {
    try {
      for (int i = 0; i < kBackendThreads; ++i) {
        std::thread([self = shared_from_this()] { self->Work(); }).detach();
        std::lock_guard lock(mutex_);
        ++running_;
      }
    } catch (const std::system_error &e) {
      Log(kError, std::string("Web server cannot start its threads: ") + e.what());
      Stop();
      return false;
    }
    return true;
  }

  // Suspends the connection and queues the job; false (nothing done) when the queue is full
  // or the pool stopping.
  bool Submit(const std::shared_ptr<BackendJob> &job) {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= kMaxQueued) {
      return false;
    }
    MHD_suspend_connection(job->connection);
    queue_.push_back(job);
    pending_.insert(job);
    wake_.notify_one();
    return true;
  }

  // The answer of a finished job, taken once.
  std::optional<WebResponse> TakeAnswer(BackendJob &job) {
    std::lock_guard lock(mutex_);
    return std::exchange(job.answer, std::nullopt);
  }

  // Answers every job not yet answered with "busy" and resumes its connection, so that the
  // server can be stopped; the threads end after their current job.
  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    for (const auto &job : pending_) {
      Finish(*job, Busy());
    }
    pending_.clear();
    wake_.notify_all();
  }

  bool WaitEnded(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
  }

  bool Ended() {
    std::lock_guard lock(mutex_);
    return running_ == 0;
  }

private:
  // Under mutex_.
  void Finish(BackendJob &job, WebResponse answer) {
    if (job.done) {
      return;
    }
    job.done = true;
    job.answer = std::move(answer);
    MHD_resume_connection(job.connection);
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        break;
      }
      std::shared_ptr<BackendJob> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      WebResponse answer;
      if (Clock::now() - job->queuedAt > kMaxQueueWait) {
        answer = Busy();
      } else {
        try {
          answer = job->site->Handle(job->request);
        } catch (const std::exception &e) {
          Log(kError, std::string("Web server request failed: ") + e.what());
          answer = Busy();
          answer.status = 500;
        }
      }
      lock.lock();
      Finish(*job, std::move(answer));
      pending_.erase(job);
    }
    if (--running_ == 0) {
      ended_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::shared_ptr<BackendJob>> queue_;
  std::set<std::shared_ptr<BackendJob>> pending_; // suspended, not yet answered
  int running_ = 0;
  bool stopping_ = false;
};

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
  void Stop() {
    if (pool_) {
      pool_->Stop();
    }
    if (daemon_ != nullptr) {
      MHD_stop_daemon(daemon_);
      daemon_ = nullptr;
    }
  }
  bool WaitEnded(Clock::time_point deadline) { return !pool_ || pool_->WaitEnded(deadline); }

  void Attach(std::shared_ptr<ConsoleSite> site) {
    std::lock_guard lock(mutex_);
    sites_.push_back(std::move(site));
  }
  // True when no site is left.
  bool Detach(const ConsoleSite *site) {
    std::lock_guard lock(mutex_);
    std::erase_if(sites_, [site](auto &s) { return s.get() == site; });
    return sites_.empty();
  }

private:
  // One request from its headers to its answer (the server's per-request pointer).
  struct Request {
    WebRequest request;
    bool closeAfter = false; // a body follows that nobody reads
    bool overflow = false;
    std::shared_ptr<BackendJob> job;
  };

  static MHD_Result OnRequest(void *self, MHD_Connection *connection, const char *url,
                              const char *method, const char *, const char *upload,
                              std::size_t *uploadSize, void **state) {
    try {
      return static_cast<PortListener *>(self)->Handle(connection, url, method, upload, uploadSize,
                                                       state);
    } catch (const std::exception &e) {
      Log(kError, std::string("Web server request failed: ") + e.what());
      return MHD_NO; // closes the connection
    }
  }

  static void OnCompleted(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    std::unique_ptr<Request> done(static_cast<Request *>(*state));
    *state = nullptr;
  }

  MHD_Result Handle(MHD_Connection *connection, const char *url, const char *method,
                    const char *upload, std::size_t *uploadSize, void **state);
  MHD_Result Answer(MHD_Connection *connection, const WebResponse &response, bool close);
  std::shared_ptr<ConsoleSite> CurrentSite() {
    std::lock_guard lock(mutex_);
    return sites_.empty() ? nullptr : sites_.back();
  }

  const int port_;
  const bool tls_;
  std::optional<TlsMaterial> tlsMaterial_; // read by the server at its start
  MHD_Daemon *daemon_ = nullptr;
  std::shared_ptr<BackendPool> pool_;

  std::mutex mutex_;
  std::vector<std::shared_ptr<ConsoleSite>> sites_; // the newest serves
};

bool PortListener::Start() {
  if (tls_) {
    tlsMaterial_ = LoadTlsMaterial();
    if (!tlsMaterial_) {
      return false;
    }
  }
  // Bound here, with SO_REUSEADDR only: a port that another program holds fails instead of
  // being shared with it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Log(kError, std::string("Web server cannot open a socket: ") + std::strerror(errno));
    return false;
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  pool_ = std::make_shared<BackendPool>();
  if (!pool_->Start()) {
    ::close(fd);
    return false;
  }
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (tls_) {
    flags |= MHD_USE_TLS;
  }
  MHD_OptionItem options[] = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), nullptr},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&OnServerLog), nullptr},
      {MHD_OPTION_HTTPS_MEM_CERT, 0,
       tls_ ? const_cast<char *>(tlsMaterial_->certificatePem.c_str()) : nullptr},
      {MHD_OPTION_HTTPS_MEM_KEY, 0,
       tls_ ? const_cast<char *>(tlsMaterial_->keyPem.c_str()) : nullptr},
      {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities)},
      {MHD_OPTION_END, 0, nullptr},
  };
  if (!tls_) {
    options[7] = {MHD_OPTION_END, 0, nullptr}; // the TLS options only with TLS
  }
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &PortListener::OnRequest, this,
                             MHD_OPTION_ARRAY, options, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    // The server did not take the socket over.
    ::close(fd);
    pool_->Stop();
    return false;
  }
  return true;
}

MHD_Result PortListener::Handle(MHD_Connection *connection, const char *url, const char *method,
                                const char *upload, std::size_t *uploadSize, void **state) {
  auto *request = static_cast<Request *>(*state);
  if (request == nullptr) {
    // The headers are in: the first call for this request.
    auto created = std::make_unique<Request>();
    WebRequest &in = created->request;
    in.method = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
    in.path = url;
    in.contentType = Header(connection, "Content-Type");
    in.contentEncoding = Header(connection, "Content-Encoding");
    in.cookie = Header(connection, "Cookie");
    in.peer = PeerAddress(connection);
    in.tls = tls_;
    const std::string length = Header(connection, "Content-Length");
    const bool chunked = !Header(connection, "Transfer-Encoding").empty();
    std::optional<std::size_t> announced;
    if (!length.empty()) {
      std::size_t value = 0;
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
      announced = ec == std::errc() && end == length.data() + length.size() ? value : SIZE_MAX;
    }
    const bool hasBody = chunked || (announced && *announced > 0);
    *state = request = created.release();
    if (auto refused = ConsoleSite::RefuseBody(in, announced)) {
      return Answer(connection, *refused, hasBody);
    }
    if (ConsoleSite::WantsBody(in.method, in.path)) {
      return MHD_YES; // the body comes in the next calls
    }
    // Answered before its body: a body left unread would be taken for the next request,
    // so the connection ends with this answer.
    request->closeAfter = hasBody;
  } else if (*uploadSize != 0) {
    if (request->request.body.size() + *uploadSize > ConsoleSite::kMaxBody) {
      // Only a chunked body gets here (a long announced one was refused at once); the
      // server cannot answer in the middle of a body, so the connection ends.
      request->overflow = true;
      return MHD_NO;
    }
    request->request.body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  } else if (request->job) {
    // Resumed: the backend thread (or the stop) left the answer.
    std::optional<WebResponse> answer = pool_->TakeAnswer(*request->job);
    return Answer(connection, answer ? *answer : Busy(), request->closeAfter);
  }

  std::shared_ptr<ConsoleSite> site = CurrentSite();
  if (!site) {
    return Answer(connection, Busy(), true);
  }
  if (!ConsoleSite::NeedsBackend(request->request.method, request->request.path)) {
    return Answer(connection, site->Handle(request->request), request->closeAfter);
  }
  auto job = std::make_shared<BackendJob>();
  job->request = request->request;
  job->site = std::move(site);
  job->connection = connection;
  job->queuedAt = Clock::now();
  request->job = job;
  if (!pool_->Submit(job)) {
    request->job.reset();
    return Answer(connection, Busy(), request->closeAfter);
  }
  return MHD_YES;
}

MHD_Result PortListener::Answer(MHD_Connection *connection, const WebResponse &response,
                                bool close) {
  MHD_Response *reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char *>(response.body.data()), MHD_RESPMEM_MUST_COPY);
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
  return queued;
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<PortListener>> listeners;
};

// Never destroyed: a web server that the host did not stop may still be released while
// static objects are destroyed at exit.
Registry &TheRegistry() {
  static detail::Immortal<Registry> registry;
  return *registry;
}

} // namespace

ListenerLease ListenerLease::Acquire(int port, bool tls, std::shared_ptr<ConsoleSite> site) {
  const std::string kind = tls ? "HTTPS" : "HTTP";
  if (port <= 0 || port > 65535) {
    Log(kError, "Web server cannot listen on " + kind + " port " + std::to_string(port));
    return {};
  }
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  ListenerLease lease;
  lease.site_ = site.get();
  if (auto it = registry.listeners.find(port); it != registry.listeners.end()) {
    if (it->second->Tls() != tls) {
      Log(kError, "Web server cannot listen on " + kind + " port " + std::to_string(port) +
                      ": already used for " + it->second->Kind());
      return {};
    }
    it->second->Attach(std::move(site));
    lease.listener_ = it->second;
    Log(kVerb, "Web server takes over " + kind + " port " + std::to_string(port));
    return lease;
  }
  auto listener = std::make_shared<PortListener>(port, tls);
  if (!listener->Start()) {
    Log(kError, "Web server cannot listen on " + kind + " port " + std::to_string(port));
    return {};
  }
  listener->Attach(std::move(site));
  registry.listeners[port] = listener;
  lease.listener_ = std::move(listener);
  Log(kInfo, "Web server listening on " + kind + " port " + std::to_string(port));
  return lease;
}

ListenerLease::ListenerLease(ListenerLease &&other) noexcept
    : listener_(std::move(other.listener_)), site_(other.site_) {}

ListenerLease &ListenerLease::operator=(ListenerLease &&other) noexcept {
  if (this != &other) {
    Release(Clock::now() + std::chrono::seconds(1));
    listener_ = std::move(other.listener_);
    site_ = other.site_;
  }
  return *this;
}

ListenerLease::~ListenerLease() { Release(Clock::now() + std::chrono::seconds(1)); }

bool ListenerLease::Up() const { return listener_ && listener_->Running(); }

bool ListenerLease::Release(Clock::time_point deadline) {
  if (!listener_) {
    return true;
  }
  std::shared_ptr<PortListener> listener = std::move(listener_);
  {
    Registry &registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (!listener->Detach(site_)) {
      return true; // another web server of this program still serves this port
    }
    registry.listeners.erase(listener->Port());
    listener->Stop();
  }
  return listener->WaitEnded(deadline);
}

} // namespace lumatrek::web
