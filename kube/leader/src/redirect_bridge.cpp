#include "gateway.h"
#include "redirect.h"

#include <kplog/plog.h>
#include <kubeleader/leader.h>

#include <system_error>

namespace kubeleader {
namespace {

std::uint64_t Start(const std::string &leader, int count, const int *ports) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto set = std::make_shared<proxy>();
  set->cancel = cancel;
  if (count > 0 && ports != nullptr) {
    if (leader.empty()) {
      // An empty address would reach this host's own listener on the same port, which
      // would forward again: no port of the set is opened.
      kplog::Level(kplog::Error, "Redirect: no leader address, ports are not redirected");
    } else {
      const std::lock_guard lock(set->threadsMutex);
      for (int i = 0; i < count; ++i) {
        try {
          set->threads.emplace_back(
              [ctx = ctx, leader, port = ports[i]] { RedirectPort(ctx, leader, port); });
        } catch (const std::system_error &e) {
          kplog::Level(kplog::Error, "Redirect: %v", e.what());
        }
      }
    }
  }
  return RedirectSets().Add(std::move(set));
}

void Stop(std::uint64_t handle) {
  const std::shared_ptr<proxy> set = RedirectSets().Get(handle);
  if (!set) {
    return;
  }
  set->cancel();
  {
    const std::lock_guard lock(set->threadsMutex);
    for (std::thread &thread : set->threads) {
      thread.join();
    }
    set->threads.clear();
  }
  // A stopped set is never used again: its entry goes, and a second StopRedirect of the
  // handle finds nothing and returns at once, as it would find nothing left to stop.
  RedirectSets().Remove(handle);
}

} // namespace
} // namespace kubeleader

extern "C" {

uint64_t DoRedirect(const char *leader, int count, const int *ports) {
  return kubeleader::Guarded(
      UINT64_MAX, [&] { return kubeleader::Start(leader != nullptr ? leader : "", count, ports); });
}

void StopRedirect(uint64_t handle) {
  kubeleader::Guarded([&] { kubeleader::Stop(handle); });
}

} // extern "C"
