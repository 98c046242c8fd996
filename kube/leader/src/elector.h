#pragma once

#include "callbackthreads.h"
#include "clock.h"
#include "context.h"
#include "error.h"
#include "lease.h"
#include "leaselock.h"
#include "wait.h"

#include <kplog/severity.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kubeleader {

inline constexpr double JitterFactor = 1.2;

// How much earlier than its Lease could expire for anyone else a leader stops. Others count a
// Lease from the moment they see it change, which is never before the leader began the write;
// the margin covers what is left: clocks that run at slightly different rates, the time from
// the end of a term to the program's last act as leader, and packets still on their way.
inline constexpr Duration kLeaseMargin = std::chrono::milliseconds(250);

struct leaderCallbacks {
  std::function<void(const ContextPtr &)> onStartedLeading; // on a thread of its own
  std::function<void()> onStoppedLeading;                   // on the election thread
  std::function<void(const std::string &)> onNewLeader;     // on a thread per change
  // On the election thread: the time on the elector's clock until which this instance may
  // act as leader, before the start callback and after each renewal; a time long past (0)
  // when a term ends, before the stop callback. Optional.
  std::function<void(Duration)> onLeadingUntil;
};

// One instance's side of a Lease election, run on the election thread. It decides whether a
// Lease is still held by its own clock: for leaseDurationSeconds after it last saw the
// record change, whatever times the record carries.
//
// A term of leadership ends (the stop callback, then the release) as soon as a renewal shows
// the Lease held by someone else, when renewing fails for the renew deadline, when the
// election is cancelled, and at the latest when the Lease could have expired for the others:
// the last successful write's start plus the lease duration, less kLeaseMargin. An elector
// whose term ended for any other reason than a cancellation goes on as a candidate.
//
// A record counts as this elector's own when it carries a renew time this elector has sent.
// One that names this identity without such a time (handed to this instance, or its own from
// before a restart) is taken up once it has stood unchanged for a retry period and a half,
// longer than a writer that renews it ever leaves it; one that keeps changing is another
// elector's with the same identity (a twin), reported once, and taken only after it stood
// unchanged for its whole duration.
//
// A missing Lease is created by a candidate only after it found it missing for a whole lease
// duration (reading it twice a retry period meanwhile): a holder that could not see the
// deletion has ended its term by then. The candidate leads on it once a read a retry period
// later finds its record still there, so that nobody leads on a Lease that may have come and
// gone between two reads of the others.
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

  // The whole election: terms of leadership between spells as a candidate, until the token
  // ends; then it waits for the start and new-leader callbacks it started, closes its
  // connection and ends its timers, and calls the stop callback last unless it has reported
  // the end of its last term already. Run once.
  void Run(const ContextPtr &ctx);

  bool IsLeader() const;
  leaderElectionRecord getObservedRecord() const;

private:
  enum class Attempt { Held, Failed, Lost };
  enum class TermEnd { Canceled, Expired, Lost };
  // What a read shows, and so what an attempt does with the Lease.
  enum class Holding {
    Own,     // this elector's (or handed to it): renew it
    Free,    // released, or expired by this elector's clock: take it over
    Missing, // gone, and nobody can hold it any more: create it
    Another, // someone else's, or may still be: leave it
    Twin,    // renewed by another elector with this identity: leave it
    Lost,    // the term's Lease is in another record now: the term ends
  };

  bool acquire(const ContextPtr &ctx);
  void lead(const ContextPtr &ctx);
  TermEnd renew(const ContextPtr &ctx);
  Error renewCycle(const ContextPtr &ctx);
  bool release();
  Attempt tryAcquireOrRenew(const ContextPtr &ctx);
  Holding classify(const leaderElectionRecord &read, const std::string &raw, Duration now);
  Holding classifyMissing(Duration now);
  Attempt act(const ContextPtr &ctx, Holding holding, const leaderElectionRecord &read,
              MicroTime wallNow, Duration now);
  Error write(const ContextPtr &ctx, bool create, const leaderElectionRecord &record);
  Attempt held(const leaderElectionRecord &record, Duration start);
  Duration nextAttemptBy() const;
  Duration handOverWait() const;
  void maybeReportTransition();
  bool isLeaseValid(Duration now) const;
  bool heldByAnother(Duration now) const;
  bool observedForeignSelf() const;
  Duration observedAt() const;
  void setObservedRecord(const leaderElectionRecord &record, bool own);
  void noteOwnWrite(MicroTime renewTime);
  bool isOwnWrite(const leaderElectionRecord &record) const;
  void reportTwin();
  void publishLeadingUntil(Duration until);

  std::unique_ptr<leaseLock> lock_;
  Settings settings_;
  leaderCallbacks callbacks_;
  std::shared_ptr<Clock> clock_;
  RandomSource random_;
  std::string describe_;
  std::string identity_;

  mutable std::shared_mutex observedRecordLock_;
  leaderElectionRecord observedRecord_;
  bool observedOwn_ = false; // this elector wrote observedRecord_
  Duration observedTime_{};

  // Election thread only.
  std::string observedRawRecord_;
  std::string reportedLeader_;
  CallbackThreads threads_;
  bool leading_ = false;      // in a term
  bool stopReported_ = false; // the stop callback has run since the last start
  Duration heldSince_{};      // start of the last attempt that took or renewed the Lease
  Duration leadingUntil_{};   // end of the term unless a renewal moves it
  std::string lostReason_;    // why the term's Lease is someone else's; empty while it is not
  bool twinReported_ = false;
  // Since when reads find the Lease missing, without a read that found it in between.
  std::optional<Duration> missingSince_;
  // When this candidate created the missing Lease; it leads once a read a retry period later
  // finds its record still there.
  std::optional<Duration> createdAt_;
  // Renew times of the last records this elector sent (a write whose answer was lost may
  // still have landed).
  std::array<MicroTime, 16> ownWrites_{};
  std::size_t nextOwnWrite_ = 0;
};

// The refusal text for settings, checked in this order, or none.
Error CheckElectorSettings(const leaderElector::Settings &settings, const std::string &identity);

// Checks the settings in order and refuses with the first text that applies; a lease
// duration counts in the whole seconds that are written into the Lease.
Error newLeaderElector(std::unique_ptr<leaseLock> lock, const leaderElector::Settings &settings,
                       leaderCallbacks callbacks, std::shared_ptr<Clock> clock, RandomSource random,
                       std::unique_ptr<leaderElector> &elector);

} // namespace kubeleader
