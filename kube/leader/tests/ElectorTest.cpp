// The election loop against the fake API server, stepped through its waits on a clock the
// test moves: no test waits for a lease to run out.
#include "FakeServerFixture.h"
#include "LogCapture.h"
#include "ManualClock.h"

#include "elector.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

class Elector : public test::FakeServerFixture {
protected:
  ~Elector() override { Finish(); }

  void Start(leaderElector::Settings settings = Defaults(), const std::string &identity = "pod-a") {
    leaderCallbacks callbacks;
    callbacks.onStartedLeading = [this](const ContextPtr &) { Event("started"); };
    callbacks.onStoppedLeading = [this] {
      // What the Lease holds at the moment the stop callback runs.
      const auto lease = fake_.Lease("default", "rtp");
      Event("stopped " + (lease ? lease->at("spec").dump() : std::string("none")));
      {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
      }
      clock_->Poke();
    };
    callbacks.onNewLeader = [this](const std::string &holder) { Event("new:" + holder); };
    std::unique_ptr<leaderElector> elector;
    const Error error = newLeaderElector(
        LockFor("default", identity, clock_), settings, std::move(callbacks), clock_,
        [] { return 0.0; }, elector);
    ASSERT_FALSE(error) << error.text();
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
  // Steps the loop through its waits until it has ended.
  bool RunToEnd() {
    for (int step = 0; step < 100; ++step) {
      if (!clock_->AwaitWaitOr([this] { return Stopped(); })) {
        return false;
      }
      if (Stopped()) {
        thread_.join();
        return true;
      }
      clock_->Fire();
    }
    return false;
  }
  bool Stopped() {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }
  ordered_json Spec() {
    const auto lease = fake_.Lease("default", "rtp");
    return lease ? lease->at("spec") : ordered_json();
  }
  void Seed(const std::string &holder, int transitions,
            const std::string &renewTime = "2026-01-01T00:00:00.000000Z") {
    fake_.PutLease("default", "rtp",
                   {{"metadata", {{"name", "rtp"}}},
                    {"spec",
                     {{"holderIdentity", holder},
                      {"leaseDurationSeconds", 3},
                      {"acquireTime", "2025-12-31T00:00:00.000000Z"},
                      {"renewTime", renewTime},
                      {"leaseTransitions", transitions}}}});
  }
  std::string WallText(Duration since) {
    return formatMicroTime(clock_->WallNow() -
                           std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  test::LogCapture log_;
  std::unique_ptr<leaderElector> elector_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool stopped_ = false;
};

TEST_F(Elector, MissingLeaseIsCreatedWithTransitionsZero) {
  leaderElector::Settings settings = Defaults();
  settings.leaseDuration = 3900ms; // written in whole seconds
  Start(settings);
  ASSERT_TRUE(WaitForEvent("started"));
  const ordered_json spec = Spec();
  const std::string now = formatMicroTime(clock_->WallNow());
  EXPECT_EQ(spec, ordered_json({{"holderIdentity", "pod-a"},
                                {"leaseDurationSeconds", 3},
                                {"acquireTime", now},
                                {"renewTime", now},
                                {"leaseTransitions", 0}}));
  EXPECT_EQ(log_.Messages().front(), "leaderelection: attempting to acquire lease default/rtp");
  EXPECT_TRUE(log_.Has("leaderelection: successfully acquired lease default/rtp"));
  EXPECT_EQ(log_.At(9).size(), 2u);
}

TEST_F(Elector, RenewalsKeepAcquireTimeAndTransitions) {
  Start();
  ASSERT_TRUE(WaitForEvent("started"));
  const ordered_json first = Spec();
  ASSERT_TRUE(clock_->AwaitWait());
  for (int renewal = 1; renewal <= 3; ++renewal) {
    ASSERT_TRUE(clock_->Fire());
    ASSERT_TRUE(clock_->AwaitWait());
    const ordered_json spec = Spec();
    EXPECT_EQ(spec["acquireTime"], first["acquireTime"]);
    EXPECT_EQ(spec["leaseTransitions"], 0);
    EXPECT_EQ(spec["renewTime"], formatMicroTime(clock_->WallNow()));
    EXPECT_NE(spec["renewTime"], first["renewTime"]);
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
    const char *renewTime;
    bool renewedOnce; // the holder renews once, seen by the second attempt
    int takenAtAttempt;
  } cases[] = {
      {"2026-01-01T00:59:59.000000Z", false, 4}, // recent by its own text
      {"2099-01-01T00:00:00.000000Z", false, 4}, // in the future
      {"2000-01-01T00:00:00.000000Z", false, 4}, // long expired by its text
      {"2026-01-01T00:00:00.000000Z", true, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.renewTime);
    Finish();
    fake_.DeleteLease("default", "rtp");
    events_.clear();
    stopped_ = false;
    clock_ = std::make_shared<test::ManualClock>();
    Seed("other", 4, c.renewTime);
    Start();
    const Duration firstSeen = clock_->Now();
    for (int attempt = 1;; ++attempt) {
      ASSERT_TRUE(clock_->AwaitWait());
      const ordered_json spec = Spec();
      if (attempt < c.takenAtAttempt) {
        ASSERT_EQ(spec["holderIdentity"], "other") << attempt;
      } else {
        ASSERT_EQ(spec["holderIdentity"], "pod-a") << attempt;
        EXPECT_EQ(spec["leaseTransitions"], 5);
        EXPECT_EQ(clock_->Now() - firstSeen, std::chrono::seconds(c.takenAtAttempt - 1));
        break;
      }
      if (attempt == 1 && c.renewedOnce) {
        fake_.ModifyLease("default", "rtp", [](ordered_json &lease) {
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
}

TEST_F(Elector, ReleaseOnCancelBeforeTheStopCallback) {
  Start();
  ASSERT_TRUE(WaitForEvent("started"));
  ASSERT_TRUE(clock_->AwaitWait());
  const int transitions = Spec()["leaseTransitions"];
  cancel_();
  thread_.join();
  ASSERT_TRUE(WaitForEvent("stopped"));
  const ordered_json released = {{"holderIdentity", ""},
                                 {"leaseDurationSeconds", 1},
                                 {"acquireTime", formatMicroTime(clock_->WallNow())},
                                 {"renewTime", formatMicroTime(clock_->WallNow())},
                                 {"leaseTransitions", transitions}};
  EXPECT_EQ(Events().back(), "stopped " + released.dump());
}

TEST_F(Elector, ServerGoneWhileLeading) {
  Start();
  ASSERT_TRUE(WaitForEvent("started"));
  ASSERT_TRUE(clock_->AwaitWait());
  fake_.Stop();
  const Duration lost = clock_->Now();
  clock_->Fire();
  ASSERT_TRUE(RunToEnd());
  // The renewal cycle began one retry period later and ran out its deadline.
  EXPECT_EQ(clock_->Now() - lost, 3s);
  const auto errors = log_.At(plog::error);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(
      errors.front().rfind("leaderelection: error retrieving lease default/rtp: Get \"https://", 0),
      0u)
      << errors.front();
  EXPECT_EQ(
      errors.back().rfind("leaderelection: error retrieving lease default/rtp on release: ", 0), 0u)
      << errors.back();
  EXPECT_TRUE(
      log_.Has("leaderelection: failed to renew lease default/rtp: context deadline exceeded"));
  EXPECT_EQ(Events().back().rfind("stopped ", 0), 0u);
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
  const auto errors = log_.At(plog::error);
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

TEST_F(Elector, MetadataOthersPutOnTheLeaseIsKept) {
  fake_.SetLabelsOnCreate({{"app.kubernetes.io/managed-by", "fake"}});
  Start();
  ASSERT_TRUE(WaitForEvent("started"));
  fake_.ModifyLease("default", "rtp", [](ordered_json &lease) {
    lease["metadata"]["annotations"] = {{"team", "audio"}};
    lease["metadata"]["ownerReferences"] = ordered_json::array(
        {{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "rtpproc"}, {"uid", "d-1"}}});
    lease["metadata"]["finalizers"] = {"example.com/keep"};
  });
  const ordered_json before = fake_.Lease("default", "rtp")->at("metadata");
  for (int renewal = 0; renewal < 2; ++renewal) {
    ASSERT_TRUE(clock_->AwaitWait());
    ASSERT_TRUE(clock_->Fire());
  }
  ASSERT_TRUE(clock_->AwaitWait());
  ordered_json after = fake_.Lease("default", "rtp")->at("metadata");
  EXPECT_NE(after["resourceVersion"], before["resourceVersion"]);
  after["resourceVersion"] = before["resourceVersion"];
  EXPECT_EQ(nlohmann::json::parse(after.dump()), nlohmann::json::parse(before.dump()));
  EXPECT_EQ(after["labels"]["app.kubernetes.io/managed-by"], "fake");
  EXPECT_TRUE(log_.At(plog::error).empty());
}

// The release reads the Lease first: when it names another holder now, nothing is written,
// even though this instance's last own write still says it leads.
TEST_F(Elector, ReleaseWritesNothingWhenAnotherHoldsTheLease) {
  Start();
  ASSERT_TRUE(WaitForEvent("started"));
  ASSERT_TRUE(clock_->AwaitWait());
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
