// The election loop against the fake API server, stepped through its waits on a clock the
// test moves: no test waits for a lease to run out.
#include "FakeServerFixture.h"
#include "ManualClock.h"
#include "testsupport/LogCapture.h"

#include "elector.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;
using kubefake::Mode;
using nlohmann::ordered_json;

// A term's end as the elector reckons it: three whole seconds after the write began, less the
// margin.
constexpr Duration kTerm = 3s - kLeaseMargin;

class Elector : public test::FakeServerFixture {
protected:
  ~Elector() override { Finish(); }

  void Start(leaderElector::Settings settings = Defaults(), const std::string &identity = "pod-a") {
    leaderCallbacks callbacks;
    callbacks.onStartedLeading = [this](const ContextPtr &) { Event("started"); };
    callbacks.onStoppedLeading = [this] {
      // What the Lease holds at the moment the stop callback runs.
      const auto lease = fake_.Lease("default", lease_);
      Event("stopped " + (lease ? lease->at("spec").dump() : std::string("none")));
      {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        logLinesAtStop_ = log_.Messages().size();
      }
      clock_->Poke();
    };
    callbacks.onNewLeader = [this](const std::string &holder) { Event("new:" + holder); };
    callbacks.onLeadingUntil = [this](Duration until) {
      {
        const std::lock_guard lock(mutex_);
        untils_.push_back({clock_->Now(), until});
      }
      Event(until == Duration::zero() ? "until:0" : "until");
    };
    std::unique_ptr<leaderElector> elector;
    const Error error = newLeaderElector(
        LockFor("default", identity, clock_, 10s, "default", lease_), settings,
        std::move(callbacks), clock_, [] { return 0.0; }, elector);
    ASSERT_TRUE(error.ok()) << error.text();
    elector_ = std::move(elector);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { elector_->Run(ctx); });
  }
  static leaderElector::Settings Defaults() {
    leaderElector::Settings settings;
    settings.leaseDuration = 3s;
    settings.renewDeadline = 2s;
    settings.retryPeriod = 1s;
    settings.releaseOnCancel = true;
    settings.logLevel = 9;
    return settings;
  }
  void Finish() {
    if (thread_.joinable()) {
      fake_.SetMode(Mode::Normal);
      cancel_();
      thread_.join();
    }
    elector_.reset(); // joins its callback threads
  }
  void Event(const std::string &event) {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  bool WaitForEvent(const std::string &prefix, bool exact = false) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const std::string &e) {
        return exact ? e == prefix : e.rfind(prefix, 0) == 0;
      });
    });
  }
  std::vector<std::string> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // Where the first event that begins with the prefix is; the number of events when none.
  std::size_t IndexOf(const std::string &prefix) {
    const auto events = Events();
    return static_cast<std::size_t>(
        std::find_if(events.begin(), events.end(),
                     [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }) -
        events.begin());
  }
  // The leading-until values: when each was published, and the time it gave.
  std::vector<std::pair<Duration, Duration>> Untils() {
    const std::lock_guard lock(mutex_);
    return untils_;
  }
  // From a wait of the loop: fires the next timer and steps on through the waits, and
  // through the requests a stalling server holds, until the stop callback has run.
  bool RunToStop() {
    for (int step = 0; step < 100 && !Stopped(); ++step) {
      const std::uint64_t waits = clock_->WaitsBegun();
      const std::uint64_t holds = fake_.HoldsBegun();
      if (!clock_->Fire()) {
        return false;
      }
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!Stopped() && clock_->WaitsBegun() == waits && fake_.HoldsBegun() == holds) {
        if (std::chrono::steady_clock::now() > limit) {
          return false;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    return Stopped();
  }
  bool Stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }
  // The next case of a table: a Lease of its own, since the server may still apply a request
  // of the elector before, which that elector gave up on.
  void NextCase() {
    Finish();
    fake_.SetMode(Mode::Normal);
    lease_ = "rtp-" + std::to_string(++cases_);
    events_.clear();
    untils_.clear();
    stopped_ = false;
    clock_ = std::make_shared<test::ManualClock>();
    log_.Clear();
  }
  std::string Describe() const { return "default/" + lease_; }
  ordered_json Spec() {
    const auto lease = fake_.Lease("default", lease_);
    return lease ? lease->at("spec") : ordered_json();
  }
  void Seed(const std::string &holder, int transitions,
            const std::string &renewTime = "2026-01-01T00:00:00.000000Z") {
    fake_.PutLease("default", lease_,
                   {{"metadata", {{"name", lease_}}},
                    {"spec",
                     {{"holderIdentity", holder},
                      {"leaseDurationSeconds", 3},
                      {"acquireTime", "2025-12-31T00:00:00.000000Z"},
                      {"renewTime", renewTime},
                      {"leaseTransitions", transitions}}}});
  }
  // From a wait of the loop (awaited already): steps through the waits until the loop sits
  // in one after an event that begins with the prefix (one the election thread reports
  // before it waits again, such as "until").
  bool FireUntil(const std::string &prefix) {
    for (int step = 0; step < 100; ++step) {
      if (HasEvent(prefix)) {
        return true;
      }
      if (!clock_->Fire() || !clock_->AwaitWait()) {
        return false;
      }
    }
    return false;
  }
  bool HasEvent(const std::string &prefix) {
    const std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(),
                       [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
  }
  // Leading, sitting in the pause after the renewal that follows the acquisition (both at
  // the time the missing Lease was created, a lease duration after the start).
  void StartLeading() {
    Start();
    ASSERT_TRUE(clock_->AwaitWait());
    ASSERT_TRUE(FireUntil("until"));
    ASSERT_TRUE(WaitForEvent("started"));
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  testsupport::LogRecorder &log_ = testsupport::SharedLogRecorder(plog::verbose5);
  std::unique_ptr<leaderElector> elector_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::pair<Duration, Duration>> untils_;
  bool stopped_ = false;
  std::size_t logLinesAtStop_ = 0;
  std::string lease_ = "rtp";
  int cases_ = 0;
};

// A missing Lease is left alone for a whole lease duration after the first read that found
// it missing (a holder that could not see it go has ended its term by then), then created,
// and led once a read a retry period later finds it still there: a leader within a lease
// duration and a retry period of the start.
TEST_F(Elector, MissingLeaseIsCreatedAfterTheLeaseDurationWithTransitionsZero) {
  leaderElector::Settings settings = Defaults();
  settings.leaseDuration = 3900ms; // written in whole seconds
  const Duration start = clock_->Now();
  Start(settings);
  ASSERT_TRUE(clock_->AwaitWait());
  while (!fake_.Lease("default", lease_)) {
    ASSERT_TRUE(clock_->Fire());
    ASSERT_TRUE(clock_->AwaitWait());
  }
  EXPECT_EQ(clock_->Now() - start, 3900ms);
  const std::string created = formatMicroTime(clock_->WallNow());
  ASSERT_TRUE(FireUntil("until"));
  ASSERT_TRUE(WaitForEvent("started"));
  EXPECT_EQ(clock_->Now() - start, 3900ms + 1s);
  const ordered_json spec = Spec();
  EXPECT_EQ(spec, ordered_json({{"holderIdentity", "pod-a"},
                                {"leaseDurationSeconds", 3},
                                {"acquireTime", created},
                                {"renewTime", formatMicroTime(clock_->WallNow())},
                                {"leaseTransitions", 0}}));
  EXPECT_EQ(log_.Messages().front(), "leaderelection: attempting to acquire lease default/rtp");
  EXPECT_TRUE(log_.Has("leaderelection: successfully acquired lease default/rtp"));
  EXPECT_EQ(log_.Messages(9).size(), 2u);
  // Leading until three whole seconds after the write, less the margin; announced before
  // the start callback.
  const auto untils = Untils();
  ASSERT_FALSE(untils.empty());
  EXPECT_EQ(untils.front().second, clock_->Now() + kTerm);
  EXPECT_LT(IndexOf("until"), IndexOf("started"));
}

TEST_F(Elector, RenewalsKeepAcquireTimeAndTransitionsAndMoveTheTermOn) {
  StartLeading();
  const ordered_json first = Spec();
  for (int renewal = 1; renewal <= 3; ++renewal) {
    ASSERT_TRUE(clock_->Fire());
    ASSERT_TRUE(clock_->AwaitWait());
    const ordered_json spec = Spec();
    EXPECT_EQ(spec["acquireTime"], first["acquireTime"]);
    EXPECT_EQ(spec["leaseTransitions"], 0);
    EXPECT_EQ(spec["renewTime"], formatMicroTime(clock_->WallNow()));
    EXPECT_NE(spec["renewTime"], first["renewTime"]);
    EXPECT_EQ(Untils().back(), std::make_pair(clock_->Now(), clock_->Now() + kTerm));
  }
  // Renewals write without reading first.
  const auto requests = fake_.Requests();
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_EQ(requests[requests.size() - 2].method, "PUT");
}

// A record that stops changing is taken lease-duration seconds after this instance first saw
// it, whatever renew time it carries; a change seen in between starts the period again.
TEST_F(Elector, UnchangedRecordIsTakenAfterTheLeaseDuration) {
  const struct {
    const char *holder;
    const char *renewTime;
    bool renewedOnce; // the holder renews once, seen by the second attempt
    int takenAtAttempt;
  } cases[] = {
      {"other", "2026-01-01T00:59:59.000000Z", false, 4}, // recent by its own text
      {"other", "2099-01-01T00:00:00.000000Z", false, 4}, // in the future
      {"other", "2000-01-01T00:00:00.000000Z", false, 4}, // long expired by its text
      {"other", "2026-01-01T00:00:00.000000Z", true, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + c.renewTime);
    NextCase();
    Seed(c.holder, 4, c.renewTime);
    Start();
    const Duration firstSeen = clock_->Now();
    for (int attempt = 1;; ++attempt) {
      ASSERT_TRUE(clock_->AwaitWait());
      const ordered_json spec = Spec();
      if (attempt < c.takenAtAttempt) {
        ASSERT_EQ(spec["leaseTransitions"], 4) << attempt; // not written by pod-a
      } else {
        ASSERT_EQ(spec["holderIdentity"], "pod-a") << attempt;
        ASSERT_NE(spec["renewTime"], c.renewTime) << attempt;
        EXPECT_EQ(spec["leaseTransitions"], 5);
        EXPECT_EQ(clock_->Now() - firstSeen, std::chrono::seconds(c.takenAtAttempt - 1));
        break;
      }
      if (attempt == 1 && c.renewedOnce) {
        fake_.ModifyLease("default", lease_, [](ordered_json &lease) {
          lease["spec"]["renewTime"] = "2026-01-01T00:00:01.000000Z";
        });
      }
      ASSERT_TRUE(clock_->Fire()); // one retry period: jitter is 0 here
    }
    ASSERT_TRUE(WaitForEvent("started"));
    // Each report runs on a thread of its own: they may arrive in either order.
    EXPECT_TRUE(WaitForEvent("new:other"));
    Finish();
  }
  EXPECT_TRUE(log_.Messages(plog::error).empty());
}

// A record that names this instance but that it did not write (handed to it by hand, or its
// own from before a restart) is taken up, acquire time and transitions kept, once it stood
// unchanged for a retry period and a half: within two retry periods of the first read that
// shows it. One that another writer keeps renewing with this identity is never taken, and
// that is said once.
TEST_F(Elector, RecordNamingThisInstanceIsTakenUpUnlessAnotherKeepsRenewingIt) {
  for (const bool renewedByAnother : {false, true}) {
    SCOPED_TRACE(renewedByAnother ? "renewed by another writer" : "handed");
    NextCase();
    Seed("pod-b", 4, "2026-01-01T00:59:59.000000Z");
    Start();
    ASSERT_TRUE(clock_->AwaitWait());
    ASSERT_TRUE(fake_.HandLease("default", lease_, "pod-a"));
    ASSERT_TRUE(clock_->Fire());
    ASSERT_TRUE(clock_->AwaitWait());
    const Duration firstRead = clock_->Now();
    const ordered_json handed = Spec();
    for (int attempt = 0; attempt < 8 && !HasEvent("until"); ++attempt) {
      if (renewedByAnother) {
        ASSERT_TRUE(fake_.HandLease("default", lease_, "pod-a"));
      }
      ASSERT_TRUE(clock_->Fire());
      ASSERT_TRUE(clock_->AwaitWait());
    }
    if (renewedByAnother) {
      EXPECT_FALSE(HasEvent("until"));
      EXPECT_GE(clock_->Now() - firstRead, 5s);
      EXPECT_EQ(log_.Messages(plog::error),
                std::vector<std::string>{"leaderelection: lease " + Describe() +
                                         " is held by another elector with the same identity "
                                         "pod-a"});
      continue;
    }
    ASSERT_TRUE(WaitForEvent("started"));
    EXPECT_LE(clock_->Now() - firstRead, 2s);
    EXPECT_EQ(clock_->Now() - firstRead, 1500ms);
    EXPECT_EQ(Spec()["holderIdentity"], "pod-a");
    EXPECT_EQ(Spec()["acquireTime"], handed["acquireTime"]);
    EXPECT_EQ(Spec()["leaseTransitions"], handed["leaseTransitions"]);
    EXPECT_EQ(Spec()["renewTime"], formatMicroTime(clock_->WallNow()));
    EXPECT_TRUE(log_.Messages(plog::error).empty());
  }
}

// Leaving the Lease comes after the stop: the stop callback sees the Lease still held, and
// the release is written before the election ends.
TEST_F(Elector, CancelStopsLeadingFirstThenReleases) {
  StartLeading();
  const int transitions = Spec()["leaseTransitions"];
  const ordered_json held = Spec();
  cancel_();
  thread_.join();
  const ordered_json released = {{"holderIdentity", ""},
                                 {"leaseDurationSeconds", 1},
                                 {"acquireTime", formatMicroTime(clock_->WallNow())},
                                 {"renewTime", formatMicroTime(clock_->WallNow())},
                                 {"leaseTransitions", transitions}};
  EXPECT_LT(IndexOf("until:0"), IndexOf("stopped"));
  EXPECT_EQ(Events().back(), "stopped " + held.dump());
  EXPECT_EQ(Spec(), released);
}

// The API server stops answering the leader, in each way it can: the term ends when the
// Lease could expire for the others (three seconds after the last renewal began, less the
// margin), which is before the renew deadline would have ended it; the stop callback comes
// then, and the release is tried after it.
TEST_F(Elector, ServerThatStopsAnsweringEndsTheTermBeforeTheLeaseCouldExpire) {
  const struct {
    const char *name;
    Mode mode;
  } cases[] = {{"fail", Mode::Fail}, {"close", Mode::Close}, {"stall", Mode::Stall}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    StartLeading();
    const Duration lastRenewal = clock_->Now();
    fake_.SetMode(c.mode);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(clock_->Now() - lastRenewal, kTerm);
    const auto untils = Untils();
    EXPECT_EQ(untils[untils.size() - 2].second, lastRenewal + kTerm);
    EXPECT_EQ(untils.back(), std::make_pair(clock_->Now(), Duration::zero()));
    EXPECT_TRUE(log_.Has("leaderelection: failed to renew lease " + Describe() +
                         ": context deadline exceeded"));
    // The Lease was never written past the last renewal.
    EXPECT_EQ(Events().back(), "stopped " + Spec().dump());
    EXPECT_EQ(Spec()["renewTime"], formatMicroTime(clock_->WallNow() - 2750000));
    // After the stop, the release is tried and fails (a held one once the server fails).
    fake_.SetMode(Mode::Fail);
    const std::string release =
        "leaderelection: error retrieving lease " + Describe() + " on release: ";
    ASSERT_TRUE(log_.WaitForPrefix(release));
    const auto messages = log_.Messages();
    const auto at = std::find_if(messages.begin(), messages.end(),
                                 [&](const std::string &m) { return m.rfind(release, 0) == 0; });
    EXPECT_GE(static_cast<std::size_t>(at - messages.begin()), logLinesAtStop_);
  }
}

// A renewal that finds the Lease in a record this elector did not write ends the term at
// once, without writing over it; the elector goes on as a candidate. This identity in another
// elector's record is logged once, however often that record changes.
TEST_F(Elector, LeaseInAnotherRecordEndsTheTermAtOnce) {
  const struct {
    const char *name;
    std::function<void(kubefake::FakeApiServer &, const std::string &lease)> fault;
    const char *reason;
    bool twin;
  } cases[] = {
      {"handed to another holder",
       [](kubefake::FakeApiServer &fake, const std::string &lease) {
         fake.HandLease("default", lease, "pod-b");
       },
       "lease now held by \"pod-b\"", false},
      {"emptied by another writer",
       [](kubefake::FakeApiServer &fake, const std::string &lease) {
         fake.HandLease("default", lease, "");
       },
       "lease now held by \"\"", false},
      {"renewed by a second elector with this identity",
       [](kubefake::FakeApiServer &fake, const std::string &lease) {
         fake.HandLease("default", lease, "pod-a");
       },
       "lease held by another elector with the identity pod-a", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    StartLeading();
    c.fault(fake_, lease_);
    const ordered_json faulted = Spec();
    const Duration renewal = clock_->NextTimer();
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(clock_->Now(), renewal);
    EXPECT_TRUE(log_.Has("leaderelection: failed to renew lease " + Describe() + ": " + c.reason));
    const std::size_t stop = IndexOf("stopped");
    EXPECT_LT(IndexOf("until:0"), stop);
    ASSERT_LT(stop, Events().size());
    EXPECT_EQ(Events()[stop], "stopped " + faulted.dump());
    // As a candidate now. The twin renews twice more; this elector writes nothing over it.
    ASSERT_TRUE(
        log_.WaitForMessage("leaderelection: attempting to acquire lease " + Describe(), 2));
    ASSERT_TRUE(clock_->AwaitWait());
    for (int attempt = 0; attempt < 2 && c.twin; ++attempt) {
      c.fault(fake_, lease_);
      const ordered_json renewed = Spec();
      ASSERT_TRUE(clock_->Fire());
      ASSERT_TRUE(clock_->AwaitWait());
      EXPECT_EQ(Spec(), renewed);
    }
    if (!c.twin) {
      EXPECT_TRUE(log_.Messages(plog::error).empty());
    } else {
      EXPECT_EQ(log_.Messages(plog::error),
                std::vector<std::string>{"leaderelection: lease " + Describe() +
                                         " is held by another elector with the same identity "
                                         "pod-a"});
      EXPECT_EQ(std::count(events_.begin(), events_.end(), "started"), 1);
    }
  }
}

// A write that someone else's changed only the metadata of is no loss: the leader reads its
// own record back and renews it. Metadata and spec members others put on the Lease stay.
TEST_F(Elector, WhatOthersPutOnTheLeaseIsKeptAndKeepsTheLeader) {
  fake_.SetLabelsOnCreate({{"app.kubernetes.io/managed-by", "fake"}});
  StartLeading();
  fake_.ModifyLease("default", "rtp", [](ordered_json &lease) {
    lease["metadata"]["annotations"] = {{"team", "audio"}};
    lease["metadata"]["ownerReferences"] = ordered_json::array(
        {{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "rtpproc"}, {"uid", "d-1"}}});
    lease["metadata"]["finalizers"] = {"example.com/keep"};
    lease["spec"]["strategy"] = "OldestEmulationVersion";
  });
  const ordered_json before = fake_.Lease("default", "rtp")->at("metadata");
  for (int renewal = 0; renewal < 2; ++renewal) {
    ASSERT_TRUE(clock_->Fire());
    ASSERT_TRUE(clock_->AwaitWait());
  }
  ordered_json after = fake_.Lease("default", "rtp")->at("metadata");
  EXPECT_NE(after["resourceVersion"], before["resourceVersion"]);
  after["resourceVersion"] = before["resourceVersion"];
  EXPECT_EQ(nlohmann::json::parse(after.dump()), nlohmann::json::parse(before.dump()));
  EXPECT_EQ(after["labels"]["app.kubernetes.io/managed-by"], "fake");
  EXPECT_EQ(Spec()["strategy"], "OldestEmulationVersion");
  EXPECT_EQ(Spec()["renewTime"], formatMicroTime(clock_->WallNow()));
  EXPECT_TRUE(log_.Messages(plog::error).empty());
  EXPECT_FALSE(Stopped());
}

// A Lease that vanished (deleted, a server that lost its data): a candidate leaves it to
// whoever may hold it, the holder last seen among them, until it has found it missing for a
// whole lease duration; the leader writes it anew at its next renewal and leads on.
TEST_F(Elector, VanishedLeaseStaysItsHoldersUntilItWouldHaveExpired) {
  Seed("pod-b", 4);
  Start();
  const Duration firstSeen = clock_->Now();
  ASSERT_TRUE(clock_->AwaitWait());
  fake_.WipeLeases();
  while (!fake_.Lease("default", "rtp")) {
    ASSERT_TRUE(clock_->Fire());
    ASSERT_TRUE(clock_->AwaitWait());
  }
  EXPECT_EQ(clock_->Now() - firstSeen, 1s + 3s); // first found missing at 1 s
  ASSERT_TRUE(FireUntil("until"));
  ASSERT_TRUE(WaitForEvent("started"));
  EXPECT_EQ(Spec()["leaseTransitions"], 0);

  const ordered_json taken = Spec();
  fake_.WipeLeases();
  ASSERT_TRUE(clock_->Fire());
  ASSERT_TRUE(clock_->AwaitWait());
  EXPECT_EQ(Spec()["holderIdentity"], "pod-a");
  EXPECT_EQ(Spec()["acquireTime"], taken["acquireTime"]);
  EXPECT_EQ(Spec()["renewTime"], formatMicroTime(clock_->WallNow()));
  EXPECT_FALSE(Stopped());
  EXPECT_TRUE(log_.Messages(plog::error).empty());
}

TEST_F(Elector, ConflictIsAFailedAttemptAndAReleaseIsReportedAsEmpty) {
  Seed("other", 2);
  Start();
  ASSERT_TRUE(clock_->AwaitWait());
  ASSERT_TRUE(WaitForEvent("new:other"));
  // The holder releases; this instance's write then meets a conflicting one.
  fake_.ModifyLease("default", "rtp", [](ordered_json &lease) {
    lease["spec"]["holderIdentity"] = "";
    lease["spec"]["leaseDurationSeconds"] = 1;
  });
  fake_.FailNext("default", 409, "PUT");
  ASSERT_TRUE(clock_->Fire());
  ASSERT_TRUE(clock_->AwaitWait());
  ASSERT_TRUE(WaitForEvent("new:", true));
  const auto errors = log_.Messages(plog::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("leaderelection: failed to update lease default/rtp: update lease "
                            "default/rtp: status 409: {",
                            0),
            0u)
      << errors[0];
  EXPECT_EQ(Spec()["holderIdentity"], "");
  ASSERT_TRUE(clock_->Fire());
  ASSERT_TRUE(WaitForEvent("started"));
  EXPECT_EQ(Spec()["leaseTransitions"], 3);
  ASSERT_TRUE(WaitForEvent("new:pod-a"));
  const auto events = Events();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            (std::vector<std::string>{"new:other", "new:"}));
}

// The release reads the Lease first: when it names another holder now, nothing is written,
// even though this instance's last own write still says it leads.
TEST_F(Elector, ReleaseWritesNothingWhenAnotherHoldsTheLease) {
  StartLeading();
  fake_.ModifyLease("default", "rtp",
                    [](ordered_json &lease) { lease["spec"]["holderIdentity"] = "other"; });
  const std::size_t before = fake_.Requests().size();
  cancel_();
  thread_.join();
  EXPECT_EQ(Spec()["holderIdentity"], "other");
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().method, "GET");
}

} // namespace
