// The one file that includes the HTTP library: its header is heavy, and everything else
// of the console sees requests only as WebRequest and WebResponse.

#include "ConsoleSite.h"
#include "ListenerLease.h"
#include "TlsSetup.h"
#include "WebLog.h"

#include <httplib.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumatrek::web {

class PortListener {
public:
  PortListener(int port, bool tls) : port_(port), tls_(tls) {}
  // Joins the accept thread (which joins its workers).
  ~PortListener() {
    Stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  PortListener(const PortListener &) = delete;
  PortListener &operator=(const PortListener &) = delete;

  int Port() const { return port_; }
  bool Tls() const { return tls_; }
  const char *Kind() const { return tls_ ? "HTTPS" : "HTTP"; }
  bool Running() const { return server_ && server_->is_running(); }

  bool Start();
  void Stop() {
    if (server_) {
      server_->stop(); // closes the listening socket before it returns
    }
  }
  bool WaitEnded(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) {
      return true;
    }
    if (ended_.wait_until(deadline) != std::future_status::ready) {
      return false;
    }
    thread_.join();
    return true;
  }
  bool Ended() const {
    return !thread_.joinable() ||
           ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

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
  void Dispatch(const httplib::Request &request, httplib::Response &response);

  const int port_;
  const bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::future<void> ended_;

  std::mutex mutex_;
  std::vector<std::shared_ptr<ConsoleSite>> sites_; // the newest serves
};

bool PortListener::Start() {
  if (tls_) {
    auto server =
        std::make_unique<httplib::SSLServer>([](SSL_CTX &ctx) { return ConfigureTlsContext(ctx); });
    if (!server->is_valid()) {
      return false;
    }
    server_ = std::move(server);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let
  // another program bind the same port beside us.
  server_->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(ConsoleSite::kMaxBody);
  auto dispatch = [this](const httplib::Request &request, httplib::Response &response) {
    Dispatch(request, response);
  };
  // Everything is answered before its body is read, except the requests that need one.
  server_->set_pre_routing_handler(
      [dispatch](const httplib::Request &request, httplib::Response &response) {
        if (ConsoleSite::WantsBody(request.method, request.path)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        dispatch(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  server_->Post("/api/set", dispatch);
  server_->Post("/api/login", dispatch);
  server_->set_exception_handler(
      [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
        response.status = 500;
        response.set_content("{\"error\":\"internal error\"}", "application/json");
      });
  if (!server_->bind_to_port("0.0.0.0", port_)) {
    return false;
  }
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([this, ended = std::move(ended)]() mutable {
    server_->listen_after_bind();
    ended.set_value();
  });
  // The server only honours stop() once its loop runs; until then a stop would be lost.
  while (!server_->is_running()) {
    if (ended_.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      thread_.join();
      return false;
    }
  }
  return true;
}

void PortListener::Dispatch(const httplib::Request &request, httplib::Response &response) {
  std::shared_ptr<ConsoleSite> site;
  {
    std::lock_guard lock(mutex_);
    if (!sites_.empty()) {
      site = sites_.back();
    }
  }
  if (!site) {
    response.status = 503;
    return;
  }
  WebRequest in;
  in.method = request.method == "HEAD" ? "GET" : request.method;
  in.path = request.path;
  in.body = request.body;
  in.contentType = request.get_header_value("Content-Type");
  in.cookie = request.get_header_value("Cookie");
  in.peer = request.remote_addr;
  in.tls = tls_;
  WebResponse out = site->Handle(in);
  response.status = out.status;
  for (auto &[name, value] : out.headers) {
    response.set_header(name, value);
  }
  if (!out.contentType.empty()) {
    response.set_content(std::move(out.body), out.contentType);
  }
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<PortListener>> listeners;
};

Registry &TheRegistry() {
  static Registry registry;
  return registry;
}

// Listeners whose threads outlived their stop deadline; joined once they end.
struct Graveyard {
  std::mutex mutex;
  std::vector<std::shared_ptr<PortListener>> listeners;

  void Add(std::shared_ptr<PortListener> listener) {
    std::vector<std::shared_ptr<PortListener>> ended;
    {
      std::lock_guard lock(mutex);
      for (auto &l : listeners) {
        if (l->Ended()) {
          ended.push_back(std::move(l));
        }
      }
      std::erase(listeners, nullptr);
      listeners.push_back(std::move(listener));
    }
    // `ended` joins here, outside the lock.
  }
};

Graveyard &TheGraveyard() {
  static Graveyard graveyard;
  return graveyard;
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
    Release(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    listener_ = std::move(other.listener_);
    site_ = other.site_;
  }
  return *this;
}

ListenerLease::~ListenerLease() {
  Release(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

bool ListenerLease::Up() const { return listener_ && listener_->Running(); }

bool ListenerLease::Release(std::chrono::steady_clock::time_point deadline) {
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
  if (listener->WaitEnded(deadline)) {
    return true;
  }
  TheGraveyard().Add(std::move(listener));
  return false;
}

} // namespace lumatrek::web
