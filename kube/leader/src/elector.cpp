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

// What a term may last from the start of the write that took or renewed the Lease: the whole
// seconds the Lease carries, less the margin.
Duration LeaseSpan(Duration leaseDuration) {
  return seconds(WholeSeconds(leaseDuration)) - kLeaseMargin;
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
  if (Error error = CheckElectorSettings(settings, lock->Identity()); error.failed()) {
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
      identity_(lock_->Identity()) {
  ownWrites_.fill(std::numeric_limits<MicroTime>::min()); // no record carries it
}

void leaderElector::Run(const ContextPtr &ctx) {
  try {
    while (!ctx->Done() && acquire(ctx)) {
      lead(ctx);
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
  if (!stopReported_) {
    callbacks_.onStoppedLeading();
  }
}

bool leaderElector::acquire(const ContextPtr &ctx) {
  const auto [child, cancel] = Context::WithCancel(ctx);
  bool succeeded = false;
  kplog::Level(settings_.logLevel, "leaderelection: attempting to acquire lease %s", describe_);
  JitterUntil(
      child, clock_,
      [&, child = child, cancel = cancel] {
        succeeded = tryAcquireOrRenew(child) == Attempt::Held;
        maybeReportTransition();
        if (!succeeded) {
          return;
        }
        kplog::Level(settings_.logLevel, "leaderelection: successfully acquired lease %s",
                     describe_);
        cancel();
      },
      settings_.retryPeriod, JitterFactor, random_, [this] { return nextAttemptBy(); });
  return succeeded;
}

void leaderElector::lead(const ContextPtr &ctx) {
  auto [leadership, cancel] = Context::WithCancel(ctx);
  leading_ = true;
  stopReported_ = false;
  lostReason_.clear();
  leadingUntil_ = heldSince_ + LeaseSpan(settings_.leaseDuration);
  publishLeadingUntil(leadingUntil_);
  threads_.Start(
      [started = callbacks_.onStartedLeading, leadership = leadership] { started(leadership); });
  TermEnd end = TermEnd::Expired;
  try {
    end = renew(leadership);
  } catch (const std::exception &e) {
    klog::ErrorS(e.what(), std::string("Observed an exception in the election: ") + e.what());
  }
  cancel();
  leading_ = false;
  // The program stops acting as leader first, and only then is the Lease given back: whoever
  // takes it next must never meet this one still at work. The start callback has returned
  // before, so that its report never comes after the stop.
  publishLeadingUntil(Duration::zero());
  threads_.JoinAll();
  callbacks_.onStoppedLeading();
  stopReported_ = true;
  // A Lease someone else holds is not this elector's to give back.
  if (end != TermEnd::Lost && settings_.releaseOnCancel) {
    release();
  }
}

leaderElector::TermEnd leaderElector::renew(const ContextPtr &ctx) {
  while (!ctx->Done()) {
    const Error error = renewCycle(ctx);
    maybeReportTransition();
    if (error.failed()) {
      kplog::Level(settings_.logLevel, "leaderelection: failed to renew lease %s: %v", describe_,
                   error.text());
      if (!lostReason_.empty()) {
        return TermEnd::Lost;
      }
      return ctx->Done() ? TermEnd::Canceled : TermEnd::Expired;
    }
    // The pause between cycles, cut short where the term ends.
    auto [pause, endPause] = Context::WithDeadline(
        ctx, clock_, std::min(clock_->Now() + settings_.retryPeriod, leadingUntil_));
    pause->Wait();
    endPause();
  }
  return TermEnd::Canceled;
}

Error leaderElector::renewCycle(const ContextPtr &ctx) {
  const Error expired(Error::Kind::DeadlineExceeded, "context deadline exceeded");
  const Duration start = clock_->Now();
  if (start >= leadingUntil_) {
    return expired;
  }
  // Tries until one renews, for the renew deadline but never past the end of the term; the
  // token aborts a request in flight when it ends.
  auto [cycle, endCycle] =
      Context::WithDeadline(ctx, clock_, std::min(start + settings_.renewDeadline, leadingUntil_));
  Error error = PollImmediateUntil(cycle, clock_, settings_.retryPeriod,
                                   [this, cycle = cycle, endCycle = endCycle] {
                                     const Attempt attempt = tryAcquireOrRenew(cycle);
                                     if (attempt == Attempt::Lost) {
                                       endCycle(); // no further try: the term is over
                                     }
                                     return attempt == Attempt::Held;
                                   });
  endCycle();
  if (!lostReason_.empty()) {
    return Error::Other(lostReason_);
  }
  if (error.failed()) {
    return error;
  }
  // A write that lands only after the term's end does not bring the term back.
  if (clock_->Now() >= leadingUntil_) {
    return expired;
  }
  leadingUntil_ = heldSince_ + LeaseSpan(settings_.leaseDuration);
  publishLeadingUntil(leadingUntil_);
  return {};
}

bool leaderElector::release() {
  // Its own deadline, not the election's token: the release also runs after a cancellation.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), clock_, settings_.renewDeadline);
  leaderElectionRecord read;
  std::string raw;
  if (Error error = lock_->Get(ctx, read, raw); error.failed()) {
    if (!error.IsNotFound()) {
      kplog::Level(kplog::Error, "leaderelection: error retrieving lease %s on release: %v",
                   describe_, error.text());
    }
    return false;
  }
  // The observed record may be stale: when the Lease just read is not this elector's own
  // record, it holds nothing to give back, and writing would take the Lease from its holder.
  if (!isOwnWrite(read)) {
    return true;
  }
  const MicroTime now = clock_->WallNow();
  leaderElectionRecord released;
  released.LeaseDurationSeconds = 1;
  released.AcquireTime = now;
  released.RenewTime = now;
  released.LeaderTransitions = read.LeaderTransitions;
  if (Error error = lock_->Update(ctx, released); error.failed()) {
    kplog::Level(kplog::Error, "leaderelection: failed to release lease %s: %v", describe_,
                 error.text());
    return false;
  }
  setObservedRecord(released, false);
  return true;
}

leaderElector::Attempt leaderElector::tryAcquireOrRenew(const ContextPtr &ctx) {
  const MicroTime wallNow = clock_->WallNow();
  const Duration now = clock_->Now();

  // The leader renews without reading first. A failure (a 409 among them: someone else wrote
  // the Lease) is not logged; the read below shows what is there.
  if (!createdAt_ && IsLeader() && isLeaseValid(now)) {
    leaderElectionRecord renewal = getObservedRecord();
    renewal.LeaseDurationSeconds = WholeSeconds(settings_.leaseDuration);
    renewal.RenewTime = wallNow;
    if (write(ctx, false, renewal).ok()) {
      return held(renewal, now);
    }
  }

  leaderElectionRecord read;
  std::string raw;
  const Error error = lock_->Get(ctx, read, raw);
  if (error.failed() && !error.IsNotFound()) {
    kplog::Level(kplog::Error, "leaderelection: error retrieving lease %s: %v", describe_,
                 error.text());
    return Attempt::Failed;
  }
  const Holding holding = error.IsNotFound() ? classifyMissing(now) : classify(read, raw, now);
  return act(ctx, holding, read, wallNow, now);
}

leaderElector::Holding leaderElector::classify(const leaderElectionRecord &read,
                                               const std::string &raw, Duration now) {
  missingSince_.reset();
  const bool own = isOwnWrite(read);
  const bool namesThis = read.HolderIdentity == identity_ && !own;
  // A changed record restarts the validity period; an unchanged one leaves it running. This
  // identity moving on in records this elector did not write: another elector with the same
  // identity renews them.
  if (raw != observedRawRecord_) {
    if (namesThis && (leading_ || observedForeignSelf())) {
      reportTwin();
    }
    setObservedRecord(read, own);
    observedRawRecord_ = raw;
  }
  if (leading_ && !own) {
    if (namesThis) {
      reportTwin();
      lostReason_ = "lease held by another elector with the identity " + identity_;
    } else {
      lostReason_ = "lease now held by \"" + read.HolderIdentity + "\"";
    }
    return Holding::Lost;
  }
  if (own) {
    // A Lease this candidate created is led only once a read a retry period later still finds
    // it: a Lease that lived shorter than that may have been missed by the others' reads, so
    // nobody leads on one.
    if (createdAt_ && now - *createdAt_ < settings_.retryPeriod) {
      return Holding::Another;
    }
    return Holding::Own;
  }
  createdAt_.reset();
  if (namesThis) {
    if (now - observedAt() >= handOverWait()) {
      return Holding::Own;
    }
    return twinReported_ ? Holding::Twin : Holding::Another;
  }
  if (read.HolderIdentity.empty() || !isLeaseValid(now)) {
    return Holding::Free;
  }
  return Holding::Another;
}

leaderElector::Holding leaderElector::classifyMissing(Duration now) {
  if (!missingSince_) {
    missingSince_ = now;
  }
  createdAt_.reset();
  // The leader writes its own Lease anew. Anyone else leaves it to whoever may still hold it
  // without having seen it go: the holder last seen until that Lease would have expired, and
  // a holder this elector never saw (it has just started) until the Lease has been missing
  // for a whole lease duration, by when any term granted before the deletion has ended.
  if (leading_) {
    return Holding::Missing;
  }
  if (heldByAnother(now) || now - *missingSince_ < settings_.leaseDuration) {
    return Holding::Another;
  }
  return Holding::Missing;
}

leaderElector::Attempt leaderElector::act(const ContextPtr &ctx, Holding holding,
                                          const leaderElectionRecord &read, MicroTime wallNow,
                                          Duration now) {
  leaderElectionRecord desired;
  desired.HolderIdentity = identity_;
  desired.LeaseDurationSeconds = WholeSeconds(settings_.leaseDuration);
  desired.AcquireTime = wallNow;
  desired.RenewTime = wallNow;
  switch (holding) {
  case Holding::Another:
  case Holding::Twin:
    return Attempt::Failed;
  case Holding::Lost:
    return Attempt::Lost;
  case Holding::Missing:
    if (leading_) {
      const leaderElectionRecord observed = getObservedRecord();
      desired.AcquireTime = observed.AcquireTime;
      desired.LeaderTransitions = observed.LeaderTransitions;
    }
    if (Error error = write(ctx, true, desired); error.failed()) {
      kplog::Level(kplog::Error, "leaderelection: error creating lease %s: %v", describe_,
                   error.text());
      // Another candidate created it first: it is there to be read, not to be waited out.
      if (error.IsConflict()) {
        missingSince_.reset();
      }
      return Attempt::Failed;
    }
    if (!leading_) {
      createdAt_ = now;
      return Attempt::Failed;
    }
    return held(desired, now);
  case Holding::Own:
    desired.AcquireTime = read.AcquireTime;
    desired.LeaderTransitions = read.LeaderTransitions;
    break;
  case Holding::Free:
    desired.LeaderTransitions = read.LeaderTransitions == std::numeric_limits<std::int32_t>::max()
                                    ? read.LeaderTransitions
                                    : read.LeaderTransitions + 1;
    break;
  }
  if (Error error = write(ctx, false, desired); error.failed()) {
    kplog::Level(kplog::Error, "leaderelection: failed to update lease %s: %v", describe_,
                 error.text());
    return Attempt::Failed;
  }
  return held(desired, now);
}

Error leaderElector::write(const ContextPtr &ctx, bool create, const leaderElectionRecord &record) {
  // Once sent, the record may land whatever answer comes back (or none): from here on its
  // renew time marks it as this elector's own.
  noteOwnWrite(record.RenewTime);
  return create ? lock_->Create(ctx, record) : lock_->Update(ctx, record);
}

leaderElector::Attempt leaderElector::held(const leaderElectionRecord &record, Duration start) {
  setObservedRecord(record, true);
  missingSince_.reset();
  createdAt_.reset();
  heldSince_ = start;
  return Attempt::Held;
}

Duration leaderElector::nextAttemptBy() const {
  // A candidate tries again no later than the moment it may act: when a missing Lease may be
  // created, when the Lease it created may be led, and when a record that names this identity
  // has stood unchanged long enough. While the Lease is missing it reads twice a retry
  // period, so that it sees any Lease that stood for a retry period (which one must, to be
  // led).
  Duration by = Duration::max();
  if (missingSince_ && !leading_) {
    by = std::min(*missingSince_ + settings_.leaseDuration,
                  clock_->Now() + settings_.retryPeriod / 2);
  }
  if (createdAt_) {
    by = std::min(by, *createdAt_ + settings_.retryPeriod);
  }
  if (observedForeignSelf() && !twinReported_) {
    by = std::min(by, observedAt() + handOverWait());
  }
  return by;
}

Duration leaderElector::handOverWait() const {
  // A writer that renews the record leaves it unchanged for a retry period plus the time its
  // write takes; half a retry period covers that write. Once such a writer has shown itself,
  // only a record that stood unchanged for its whole duration is free of it.
  if (twinReported_) {
    const std::shared_lock lock(observedRecordLock_);
    return seconds(observedRecord_.LeaseDurationSeconds);
  }
  return settings_.retryPeriod + settings_.retryPeriod / 2;
}

void leaderElector::maybeReportTransition() {
  const std::string holder = getObservedRecord().HolderIdentity;
  if (holder == reportedLeader_) {
    return;
  }
  reportedLeader_ = holder;
  threads_.Start([report = callbacks_.onNewLeader, holder] { report(holder); });
}

void leaderElector::publishLeadingUntil(Duration until) {
  if (callbacks_.onLeadingUntil) {
    callbacks_.onLeadingUntil(until);
  }
}

void leaderElector::noteOwnWrite(MicroTime renewTime) {
  ownWrites_[nextOwnWrite_++ % ownWrites_.size()] = renewTime;
}

bool leaderElector::isOwnWrite(const leaderElectionRecord &record) const {
  return record.HolderIdentity == identity_ &&
         std::find(ownWrites_.begin(), ownWrites_.end(), record.RenewTime) != ownWrites_.end();
}

void leaderElector::reportTwin() {
  if (twinReported_) {
    return;
  }
  twinReported_ = true;
  kplog::Level(kplog::Error,
               "leaderelection: lease %s is held by another elector with the same identity %s",
               describe_, identity_);
}

bool leaderElector::IsLeader() const {
  const std::shared_lock lock(observedRecordLock_);
  return observedOwn_ && observedRecord_.HolderIdentity == identity_;
}

bool leaderElector::isLeaseValid(Duration now) const {
  const std::shared_lock lock(observedRecordLock_);
  return observedTime_ + seconds(observedRecord_.LeaseDurationSeconds) > now;
}

bool leaderElector::heldByAnother(Duration now) const {
  const std::shared_lock lock(observedRecordLock_);
  return !observedRecord_.HolderIdentity.empty() && !observedOwn_ &&
         observedTime_ + seconds(observedRecord_.LeaseDurationSeconds) > now;
}

Duration leaderElector::observedAt() const {
  const std::shared_lock lock(observedRecordLock_);
  return observedTime_;
}

bool leaderElector::observedForeignSelf() const {
  const std::shared_lock lock(observedRecordLock_);
  return observedRecord_.HolderIdentity == identity_ && !observedOwn_;
}

void leaderElector::setObservedRecord(const leaderElectionRecord &record, bool own) {
  const std::unique_lock lock(observedRecordLock_);
  observedRecord_ = record;
  observedOwn_ = own;
  observedTime_ = clock_->Now();
}

leaderElectionRecord leaderElector::getObservedRecord() const {
  const std::shared_lock lock(observedRecordLock_);
  return observedRecord_;
}

} // namespace kubeleader
