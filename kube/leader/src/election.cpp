#include "config.h"
#include "election_testing.h"
#include "elector.h"
#include "gateway.h"
#include "leaselock.h"
#include "logger.h"
#include "restconfig.h"

#include <kplog/plog.h>
#include <kubeleader/leader.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace kubeleader {
namespace testing {
namespace {

std::mutex &OverridesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<ElectionOverrides> &Overrides() {
  static std::optional<ElectionOverrides> overrides;
  return overrides;
}

} // namespace

void SetElectionOverrides(std::optional<ElectionOverrides> overrides) {
  const std::lock_guard lock(OverridesMutex());
  Overrides() = std::move(overrides);
}

} // namespace testing

namespace {

std::optional<testing::ElectionOverrides> CurrentOverrides() {
  const std::lock_guard lock(testing::OverridesMutex());
  return testing::Overrides();
}

int Start(std::uint64_t handle, const std::string &identity) {
  // 1. The configuration; the identity was copied by the caller.
  const std::shared_ptr<Config> config = Configurations().Get(handle);
  if (!config) {
    return -1;
  }
  const Config::Values settings = config->Settings();
  // 2. The cluster-client log into this system's log.
  SetupKLog(settings.LogLevel);
  // 3. Half the renew deadline, but at least a second.
  const Duration timeout = std::max<Duration>(settings.RenewDeadline / 2, std::chrono::seconds(1));
  // 4. The in-cluster client, with the clock and random source of a test where one is set.
  const std::optional<testing::ElectionOverrides> overrides = CurrentOverrides();
  std::shared_ptr<Clock> clock =
      overrides && overrides->clock ? overrides->clock : std::make_shared<SystemClock>();
  RandomSource random = overrides && overrides->random ? overrides->random : DefaultRandomSource();
  std::unique_ptr<restConfig> rest;
  if (Error error = newInClusterConfig(
          timeout, overrides ? overrides->source : EnvironmentInClusterSource(), clock, rest);
      error.failed()) {
    kplog::Level(kplog::Error, "%s: Leader Election: %s", identity, error.text());
    return 1;
  }
  // 5. The election's token, which Leader_Break cancels.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  config->SetRunning(ctx, cancel);
  // 6. The Lease this election takes.
  auto lock = std::make_unique<leaseLock>(std::move(rest), settings.NameSpace, settings.LeaseName,
                                          identity);
  // 7. The elector with the configuration's callbacks.
  leaderCallbacks callbacks;
  callbacks.onStartedLeading = [config](const ContextPtr &) { config->StartLeading(); };
  callbacks.onStoppedLeading = [config] { config->StopLeading(); };
  callbacks.onLeadingUntil = [config](Duration until) { config->LeadingUntil(until); };
  callbacks.onNewLeader = [config, identity](const std::string &holder) {
    if (holder == identity) {
      return;
    }
    kplog::Level(config->LogLevel(), "%s: new leader elected: %s", identity, holder);
    config->ChangeLeader(holder);
  };
  leaderElector::Settings electorSettings;
  electorSettings.leaseDuration = settings.LeaseDuration;
  electorSettings.renewDeadline = settings.RenewDeadline;
  electorSettings.retryPeriod = settings.RetryPeriod;
  electorSettings.releaseOnCancel = true;
  electorSettings.logLevel = settings.LogLevel;
  std::unique_ptr<leaderElector> elector;
  if (Error error = newLeaderElector(std::move(lock), electorSettings, std::move(callbacks), clock,
                                     std::move(random), elector);
      error.failed()) {
    kplog::Level(kplog::Error, "%s: Leader Election: %s", identity, error.text());
    return 3;
  }
  // 8. The thread owns the elector and shares the configuration; nobody joins it.
  try {
    std::thread([config, identity, ctx = ctx,
                 elector = std::shared_ptr<leaderElector>(std::move(elector))]() mutable {
      const int level = config->LogLevel();
      kplog::Level(level, "%s: Leader election started", identity);
      elector->Run(ctx);
      kplog::Level(level, "%s: Leader election stopped", identity);
      // The elector goes here: its callback threads are joined and its connection closed.
      elector.reset();
    }).detach();
  } catch (const std::system_error &e) {
    kplog::Level(kplog::Error, "%s: Leader Election: %s", identity, e.what());
    return -1;
  }
  return 0;
}

} // namespace
} // namespace kubeleader

extern "C" {

int Leader_Start(uint64_t handle, const char *identity) {
  return kubeleader::Guarded(
      -1, [&] { return kubeleader::Start(handle, identity != nullptr ? identity : ""); });
}

void Leader_Break(uint64_t handle) {
  kubeleader::Guarded([&] {
    if (const auto config = kubeleader::Configurations().Get(handle)) {
      config->Cancel();
    }
  });
}

void Leader_Stop(uint64_t handle) {
  kubeleader::Guarded([&] {
    Leader_Break(handle);
    kubeleader::Configurations().Remove(handle);
  });
}

} // extern "C"
