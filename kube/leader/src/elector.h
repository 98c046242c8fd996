#pragma once

#include "callbackthreads.h"
#include "clock.h"
#include "context.h"
#include "error.h"
#include "lease.h"
#include "leaselock.h"
#include "wait.h"

#include <kplog/severity.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

namespace kubeleader {

inline constexpr double JitterFactor = 1.2;

struct leaderCallbacks {
  std::function<void(const ContextPtr &)> onStartedLeading; // on a thread of its own
  std::function<void()> onStoppedLeading;                   // on the election thread
  std::function<void(const std::string &)> onNewLeader;     // on a thread per change
};

// One instance's side of a Lease election, run on the election thread. It decides whether a
// Lease is still held by its own clock: for leaseDurationSeconds after it last saw the
// record change, whatever times the record carries.
class leaderElector {
public:
  struct Settings {
    Duration leaseDuration;
    Duration renewDeadline;
    Duration retryPeriod;
    bool releaseOnCancel = true;
    kplog::Severity logLevel = kplog::Verbose5;
  };

  leaderElector(std::unique_ptr<leaseLock> lock, Settings settings, leaderCallbacks callbacks,
                std::shared_ptr<Clock> clock, RandomSource random);

  // The whole election: acquire, renew while leading, release; then it waits for the start
  // and new-leader callbacks it started, closes its connection and ends its timers, and
  // calls the stop callback last. Run once.
  void Run(const ContextPtr &ctx);

  bool IsLeader() const;
  leaderElectionRecord getObservedRecord() const;

private:
  bool acquire(const ContextPtr &ctx);
  void renew(const ContextPtr &ctx);
  bool release();
  bool tryAcquireOrRenew(const ContextPtr &ctx);
  void maybeReportTransition();
  bool isLeaseValid(Duration now) const;
  void setObservedRecord(const leaderElectionRecord &record);

  std::unique_ptr<leaseLock> lock_;
  Settings settings_;
  leaderCallbacks callbacks_;
  std::shared_ptr<Clock> clock_;
  RandomSource random_;
  std::string describe_;
  std::string identity_;

  mutable std::shared_mutex observedRecordLock_;
  leaderElectionRecord observedRecord_;
  Duration observedTime_{};

  // Election thread only.
  std::string observedRawRecord_;
  std::string reportedLeader_;
  CallbackThreads threads_;
};

// The refusal text for settings, checked in this order, or none.
Error CheckElectorSettings(const leaderElector::Settings &settings, const std::string &identity);

// Checks the settings in order and refuses with the first text that applies; a lease
// duration counts in the whole seconds that are written into the Lease.
Error newLeaderElector(std::unique_ptr<leaseLock> lock, const leaderElector::Settings &settings,
                       leaderCallbacks callbacks, std::shared_ptr<Clock> clock, RandomSource random,
                       std::unique_ptr<leaderElector> &elector);

} // namespace kubeleader
