/*
 * A process-wide registry maps each port to one PortListener shared by the leases on it, guarded
 * by its mutex. Acquire attaches a site to an existing listener of the same kind, or starts a new
 * one and registers it. Release detaches the lease's site and, when Detach reports no site left,
 * unregisters and stops the listener under the lock, then waits for it outside the lock. Moving a
 * lease transfers its hold.
 */
#include "ListenerLease.h"

#include "Immortal.h"
#include "PortListener.h"
#include "WebLog.h"

#include <map>
#include <mutex>

namespace lumatrek::web {

using Clock = std::chrono::steady_clock;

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

// An invalid port, a port already serving the other kind, or a failed Start each give an empty
// lease that is not Up. A failed Start leaves no registry entry.
ListenerLease ListenerLease::Acquire(int port, bool tls, std::shared_ptr<ConsoleSite> site) {
  const std::string kind = tls ? "HTTPS" : "HTTP";
  if (port <= 0 || port > 65535) {
    Log(kError, "Web server cannot listen on " + kind + " port " + std::to_string(port));
    return {};
  }
  Registry &registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  ListenerLease lease;
  // Kept as a raw pointer before `site` is moved away, so Release can name this site to Detach.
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
    // This lease's own hold is released first, with a one-second deadline, before it takes the
    // other's.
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
  // Moved out first, so a second Release or the destructor finds nothing to do.
  std::shared_ptr<PortListener> listener = std::move(listener_);
  {
    Registry &registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (!listener->Detach(site_)) {
      return true; // another web server of this program still serves this port
    }
    // Unregistered under the lock before stopping, so a concurrent Acquire for this port starts a
    // new listener instead of joining one that is stopping.
    registry.listeners.erase(listener->Port());
    listener->Stop();
  }
  // Waiting outside the lock keeps other ports' Acquire and Release calls from blocking until the
  // deadline.
  return listener->WaitEnded(deadline);
}

} // namespace lumatrek::web
