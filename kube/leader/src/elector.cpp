#include "elector.h"

#include "klog.h"

#include <kplog/plog.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace kubeleader {
namespace {

using std::chrono::seconds;

// Whole seconds, cut toward zero, as the Lease carries them.
std::int32_t WholeSeconds(Duration duration) {
  const auto whole = std::chrono::duration_cast<seconds>(duration).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      whole, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

} // namespace

Error CheckElectorSettings(const leaderElector::Settings &settings, const std::string &identity) {
  // A lease of 900ms is written as 0 seconds and every contender would find it expired: the
  // duration counts in the whole seconds the Lease carries.
  const Duration written = std::chrono::duration_cast<seconds>(settings.leaseDuration);
  if (written <= settings.renewDeadline) {
    return Error::Other("leaseDuration must be greater than renewDeadline");
  }
  const auto jittered =
      static_cast<Duration::rep>(JitterFactor * static_cast<double>(settings.retryPeriod.count()));
  if (settings.renewDeadline <= Duration(jittered)) {
    return Error::Other("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  if (settings.leaseDuration < Duration(1)) {
    return Error::Other("leaseDuration must be greater than zero");
  }
  if (settings.renewDeadline < Duration(1)) {
    return Error::Other("renewDeadline must be greater than zero");
  }
  if (settings.retryPeriod < Duration(1)) {
    return Error::Other("retryPeriod must be greater than zero");
  }
  if (identity.empty()) {
    return Error::Other("Lock identity is empty");
  }
  return {};
}

Error newLeaderElector(std::unique_ptr<leaseLock> lock, const leaderElector::Settings &settings,
                       leaderCallbacks callbacks, std::shared_ptr<Clock> clock, RandomSource random,
                       std::unique_ptr<leaderElector> &elector) {
  if (Error error = CheckElectorSettings(settings, lock->Identity())) {
    return error;
  }
  elector = std::make_unique<leaderElector>(std::move(lock), settings, std::move(callbacks),
                                            std::move(clock), std::move(random));
  return {};
}

leaderElector::leaderElector(std::unique_ptr<leaseLock> lock, Settings settings,
                             leaderCallbacks callbacks, std::shared_ptr<Clock> clock,
                             RandomSource random)
    : lock_(std::move(lock)), settings_(settings), callbacks_(std::move(callbacks)),
      clock_(std::move(clock)), random_(std::move(random)), describe_(lock_->describe()),
      identity_(lock_->Identity()) {}

void leaderElector::Run(const ContextPtr &ctx) {
  bool leading = false;
  try {
    leading = acquire(ctx);
    if (leading) {
      auto [leadership, cancel] = Context::WithCancel(ctx);
      threads_.Start([started = callbacks_.onStartedLeading, leadership = leadership] {
        started(leadership);
      });
      renew(leadership);
      cancel();
    }
  } catch (const std::exception &e) {
    klog::ErrorS(e.what(), std::string("Observed an exception in the election: ") + e.what());
  }
  // Before the stop callback: the start and new-leader callbacks have returned, the
  // connection is closed and the timer thread has ended, so that a program that ends once it
  // has heard of the stop leaves nothing of the election behind but this thread's return.
  threads_.JoinAll();
  lock_.reset();
  clock_.reset();
  callbacks_.onStoppedLeading();
}

bool leaderElector::acquire(const ContextPtr &ctx) {
  const auto [child, cancel] = Context::WithCancel(ctx);
  bool succeeded = false;
  kplog::Level(settings_.logLevel, "leaderelection: attempting to acquire lease %s", describe_);
  JitterUntil(
      child, clock_,
      [&, child = child, cancel = cancel] {
        succeeded = tryAcquireOrRenew(child);
        maybeReportTransition();
        if (!succeeded) {
          return;
        }
        kplog::Level(settings_.logLevel, "leaderelection: successfully acquired lease %s",
                     describe_);
        cancel();
      },
      settings_.retryPeriod, JitterFactor, random_);
  return succeeded;
}

void leaderElector::renew(const ContextPtr &ctx) {
  auto [renewal, cancel] = Context::WithCancel(ctx);
  JitterUntil(
      renewal, clock_,
      [this, renewal = renewal, cancel = cancel] {
        const auto [cycle, endCycle] =
            Context::WithTimeout(renewal, clock_, settings_.renewDeadline);
        const Error error =
            PollImmediateUntil(cycle, clock_, settings_.retryPeriod,
                               [this, cycle = cycle] { return tryAcquireOrRenew(cycle); });
        endCycle();
        maybeReportTransition();
        if (!error) {
          return;
        }
        kplog::Level(settings_.logLevel, "leaderelection: failed to renew lease %s: %v", describe_,
                     error.text());
        cancel();
      },
      settings_.retryPeriod, 0.0, random_);
  if (settings_.releaseOnCancel) {
    release();
  }
}

bool leaderElector::release() {
  // Its own deadline, not the election's token: the release also runs after a cancellation.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), clock_, settings_.renewDeadline);
  leaderElectionRecord read;
  std::string raw;
  if (Error error = lock_->Get(ctx, read, raw)) {
    if (!error.IsNotFound()) {
      kplog::Level(kplog::Error, "leaderelection: error retrieving lease %s on release: %v",
                   describe_, error.text());
    }
    return false;
  }
  // The observed record may be stale: when the Lease just read names another holder, this
  // instance holds nothing to give back, and writing would take the Lease from that holder.
  if (!IsLeader() || read.HolderIdentity != lock_->Identity()) {
    return true;
  }
  const MicroTime now = clock_->WallNow();
  leaderElectionRecord released;
  released.LeaseDurationSeconds = 1;
  released.AcquireTime = now;
  released.RenewTime = now;
  released.LeaderTransitions = read.LeaderTransitions;
  if (Error error = lock_->Update(ctx, released)) {
    kplog::Level(kplog::Error, "leaderelection: failed to release lease %s: %v", describe_,
                 error.text());
    return false;
  }
  setObservedRecord(released);
  return true;
}

bool leaderElector::tryAcquireOrRenew(const ContextPtr &ctx) {
  // 1. The record this instance wants to see.
  const MicroTime wallNow = clock_->WallNow();
  const Duration now = clock_->Now();
  leaderElectionRecord desired;
  desired.HolderIdentity = lock_->Identity();
  desired.LeaseDurationSeconds = WholeSeconds(settings_.leaseDuration);
  desired.AcquireTime = wallNow;
  desired.RenewTime = wallNow;

  // 2. Fast path: the leader renews without reading first.
  if (IsLeader() && isLeaseValid(now)) {
    const leaderElectionRecord observed = getObservedRecord();
    desired.AcquireTime = observed.AcquireTime;
    desired.LeaderTransitions = observed.LeaderTransitions;
    if (!lock_->Update(ctx, desired)) {
      setObservedRecord(desired);
      return true;
    }
  }

  // 3. Read the Lease; create it when it is missing.
  leaderElectionRecord old;
  std::string raw;
  if (Error error = lock_->Get(ctx, old, raw)) {
    if (!error.IsNotFound()) {
      kplog::Level(kplog::Error, "leaderelection: error retrieving lease %s: %v", describe_,
                   error.text());
      return false;
    }
    if (Error created = lock_->Create(ctx, desired)) {
      kplog::Level(kplog::Error, "leaderelection: error creating lease %s: %v", describe_,
                   created.text());
      return false;
    }
    setObservedRecord(desired);
    return true;
  }

  // 4. A changed record restarts the validity period; an unchanged one leaves it running.
  if (raw != observedRawRecord_) {
    setObservedRecord(old);
    observedRawRecord_ = raw;
  }

  // 5. Another holder's valid Lease is left alone; otherwise take or renew it.
  if (!old.HolderIdentity.empty() && isLeaseValid(now) && !IsLeader()) {
    return false;
  }
  if (IsLeader()) {
    desired.AcquireTime = old.AcquireTime;
    desired.LeaderTransitions = old.LeaderTransitions;
  } else {
    desired.LeaderTransitions = old.LeaderTransitions == std::numeric_limits<std::int32_t>::max()
                                    ? old.LeaderTransitions
                                    : old.LeaderTransitions + 1;
  }
  if (Error error = lock_->Update(ctx, desired)) {
    kplog::Level(kplog::Error, "leaderelection: failed to update lease %s: %v", describe_,
                 error.text());
    return false;
  }

  // 6.
  setObservedRecord(desired);
  return true;
}

void leaderElector::maybeReportTransition() {
  const std::string holder = getObservedRecord().HolderIdentity;
  if (holder == reportedLeader_) {
    return;
  }
  reportedLeader_ = holder;
  threads_.Start([report = callbacks_.onNewLeader, holder] { report(holder); });
}

bool leaderElector::IsLeader() const {
  const std::shared_lock lock(observedRecordLock_);
  return observedRecord_.HolderIdentity == identity_;
}

bool leaderElector::isLeaseValid(Duration now) const {
  const std::shared_lock lock(observedRecordLock_);
  return observedTime_ + seconds(observedRecord_.LeaseDurationSeconds) > now;
}

void leaderElector::setObservedRecord(const leaderElectionRecord &record) {
  const std::unique_lock lock(observedRecordLock_);
  observedRecord_ = record;
  observedTime_ = clock_->Now();
}

leaderElectionRecord leaderElector::getObservedRecord() const {
  const std::shared_lock lock(observedRecordLock_);
  return observedRecord_;
}

} // namespace kubeleader
