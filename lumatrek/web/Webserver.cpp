/*
 * Builds the web servers of the library. Each start function loads login credentials, gets an
 * Authenticator shared with every server that has the same credentials, wraps a backend (a local
 * process or a remote JSON port) in a ConsoleSite, and gives that site to a Webserver. The
 * Webserver leases up to two listeners for the site. Stop releases both listeners, then retires
 * the site, all against one deadline. The destructor calls Stop, and `stopped_` makes every Stop
 * after the first return 0.
 */
#include "Webserver.h"

#include "AppHealth.h"
#include "Crypto.h"
#include "Immortal.h"
#include "LocalBackend.h"
#include "LoginCredentials.h"
#include "RemoteBackend.h"

#include <map>
#include <mutex>

namespace lumatrek::web {
namespace {

// Web servers with the same credentials share one Authenticator: a host that replaces its
// processing instance (and with it the web server) keeps its users logged in.
std::shared_ptr<Authenticator> SharedAuthenticator(const LoginCredentials &credentials) {
  static std::mutex mutex;
  // Holds weak pointers, so the table never keeps an Authenticator alive once its last web server
  // has gone.
  static detail::Immortal<std::map<std::string, std::weak_ptr<Authenticator>>> table;
  auto &known = *table;
  // Joining the user and the hash of the secret gives one entry per pair: the same user with
  // another secret gets its own Authenticator.
  const std::string key = credentials.user + '\n' + Sha256(credentials.secret);
  std::lock_guard lock(mutex);
  // Dropping expired entries on each call keeps the map from growing with every server that has
  // stopped.
  std::erase_if(known, [](auto &entry) { return entry.second.expired(); });
  // `known[key]` inserts an empty weak pointer when the key is new, and locking that yields null.
  if (auto existing = known[key].lock()) {
    return existing;
  }
  auto created = std::make_shared<Authenticator>(credentials.user, credentials.secret);
  known[key] = created;
  return created;
}

} // namespace

Webserver::Webserver(int httpPort, int httpsPort, std::shared_ptr<ConsoleSite> site)
    : site_(std::move(site)) {
  if (httpPort != 0) {
    http_ = ListenerLease::Acquire(httpPort, false, site_);
  }
  if (httpsPort != 0) {
    https_ = ListenerLease::Acquire(httpsPort, true, site_);
  }
}

Webserver::~Webserver() { Stop(std::chrono::seconds(1)); }

// Only HTTPS up gives 2; both up give 3.
int Webserver::Status() const { return (http_.Up() ? 1 : 0) | (https_.Up() ? 2 : 0); }

int Webserver::Stop(std::chrono::milliseconds timeout) {
  if (stopped_) {
    return 0;
  }
  stopped_ = true;
  // Negative timeouts count as zero. Both listeners and the site share this one deadline: with
  // 1000 ms, if HTTP takes 700 ms, HTTPS and the site have the remaining 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, {});
  const bool httpInTime = http_.Release(deadline);
  const bool httpsInTime = https_.Release(deadline);
  const bool siteInTime = site_->Retire(deadline);
  if (site_->HealthProcess() != nullptr) {
    ForgetAppHealth(site_->HealthProcess());
  }
  // Any part that missed the deadline makes the result 1.
  return httpInTime && httpsInTime && siteInTime ? 0 : 1;
}

std::unique_ptr<Webserver> StartLocalWebserver(int httpPort, int httpsPort, ProcessHandle process) {
  auto login = SharedAuthenticator(
      LoadLoginCredentials(detail::StoragePathOf(process), detail::StorageReadOnlyOf(process)));
  auto site = std::make_shared<ConsoleSite>(std::make_unique<LocalBackend>(process),
                                            std::move(login), process);
  return std::make_unique<Webserver>(httpPort, httpsPort, std::move(site));
}

std::unique_ptr<Webserver> StartRemoteWebserver(int httpPort, int httpsPort,
                                                const std::string &address,
                                                std::uint16_t jsonPort) {
  auto login = SharedAuthenticator(LoadLoginCredentials({}));
  auto site = std::make_shared<ConsoleSite>(std::make_unique<RemoteBackend>(address, jsonPort),
                                            std::move(login), nullptr);
  return std::make_unique<Webserver>(httpPort, httpsPort, std::move(site));
}

} // namespace lumatrek::web
