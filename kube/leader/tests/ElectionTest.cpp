// The flat interface running real elections against the fake API server.
#include "FakeServerFixture.h"
#include "ProcessResources.h"
#include "testsupport/LogCapture.h"
#include "testsupport/PollUntil.h"

#include "election_testing.h"

#include <kubeleader/leader.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// What the C callbacks saw; they cannot carry a pointer, so it is process-wide.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  kubefake::FakeApiServer *fake = nullptr;

  void Add(std::string event) {
    {
      const std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  bool WaitFor(const std::string &event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(
        lock, 60s, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
};
Seen seen;

void OnStart(unsigned userdata) { seen.Add("start " + std::to_string(userdata)); }
void OnStop(unsigned userdata) {
  const auto lease = seen.fake->Lease("default", "rtp");
  seen.Add("stop " + std::to_string(userdata) +
           " holder=" + (lease ? lease->at("spec").value("holderIdentity", "?") : "none"));
}
void OnChange(char *leader, unsigned userdata) {
  seen.Add("change " + std::string(leader) + " " + std::to_string(userdata));
  leader[0] = '\0'; // the copy is the callee's to use during the call
}

class Election : public test::FakeServerFixture {
protected:
  void SetUp() override {
    seen.fake = &fake_;
    const std::lock_guard lock(seen.mutex);
    seen.events.clear();
  }
  void TearDown() override { kubeleader::testing::SetElectionOverrides(std::nullopt); }

  std::uint64_t Configure(const char *lease, const char *renew, const char *retry) {
    kubeleader::testing::SetElectionOverrides(
        kubeleader::testing::ElectionOverrides{SourceFor("default"), nullptr, {}});
    const std::uint64_t handle = Leader_NewConfig();
    Leader_SetConfigLeaseName(handle, "rtp");
    Leader_SetConfigNamespace(handle, "default");
    Leader_SetLeaseDuration(handle, lease);
    Leader_SetRenewDeadline(handle, renew);
    Leader_SetRetryPeriod(handle, retry);
    Leader_SetConfigStartCallback(handle, OnStart, 42);
    Leader_SetConfigStopCallback(handle, OnStop);
    Leader_SetConfigChangeCallback(handle, OnChange);
    Leader_SetConfigLogLevel(handle, 4);
    return handle;
  }

  testsupport::LogRecorder &log_ = testsupport::SharedLogRecorder(plog::verbose5);
};

// Deadlines that outlast any stall of a loaded machine: the term ends only where the test
// says so.
TEST_F(Election, LeadsReleasesAndLeavesNothingBehind) {
  const std::uint64_t handle = Configure("10m", "5m", "100ms");
  (void)SourceFor("default"); // the fake's own threads and files exist before the count
  // A released Lease, taken at once (a missing one would be left alone for the lease
  // duration).
  fake_.PutLease("default", "rtp",
                 {{"metadata", {{"name", "rtp"}}},
                  {"spec", {{"holderIdentity", ""}, {"leaseDurationSeconds", 1}}}});
  const test::Resources before;
  ASSERT_EQ(Leader_Start(handle, "pod-a"), 0);
  ASSERT_TRUE(seen.WaitFor("start 42"));
  EXPECT_EQ(fake_.Lease("default", "rtp")->at("spec")["holderIdentity"], "pod-a");
  Leader_Stop(handle);
  // The stop callback comes first; the Lease is given back after it, before the end.
  ASSERT_TRUE(seen.WaitFor("stop 42 holder=pod-a"));
  ASSERT_TRUE(log_.WaitForMessage("pod-a: Leader election stopped"));
  EXPECT_EQ(fake_.Lease("default", "rtp")->at("spec")["holderIdentity"], "");
  EXPECT_TRUE(testsupport::PollUntil([&] { return test::Resources() == before; }));
  // A cancellation that meets a renewal in flight also logs that it failed; one that meets
  // the pause between renewals does not.
  std::vector<std::string> info = log_.Messages(plog::info);
  std::erase(info, "leaderelection: failed to renew lease default/rtp: context canceled");
  EXPECT_EQ(info,
            (std::vector<std::string>{"pod-a: Leader election started",
                                      "leaderelection: attempting to acquire lease default/rtp",
                                      "leaderelection: successfully acquired lease default/rtp",
                                      "pod-a: Leader election stopped"}));
  // Its own identity is never reported as a new leader.
  for (const std::string &event : seen.events) {
    EXPECT_NE(event.rfind("change", 0), 0u) << event;
  }
  Leader_Break(handle);
  Leader_Stop(handle);
}

// Deadlines that outlast any stall here too.
TEST_F(Election, NewLeaderCallbackLosingTheLeaseAndLeadingAgain) {
  fake_.PutLease("default", "rtp",
                 {{"metadata", {{"name", "rtp"}}},
                  {"spec", {{"holderIdentity", "pod-b"}, {"leaseDurationSeconds", 3600}}}});
  const std::uint64_t handle = Configure("10m", "5m", "100ms");
  ASSERT_EQ(Leader_Start(handle, "pod-a"), 0);
  ASSERT_TRUE(seen.WaitFor("change pod-b 42"));
  EXPECT_TRUE(log_.WaitForMessage("pod-a: new leader elected: pod-b"));
  // The holder releases: this instance takes the Lease.
  fake_.ModifyLease("default", "rtp", [](ordered_json &lease) {
    lease["spec"]["holderIdentity"] = "";
    lease["spec"]["leaseDurationSeconds"] = 1;
  });
  ASSERT_TRUE(seen.WaitFor("start 42"));
  // Another writer takes it: the next renewal finds it, and the term ends at once without
  // writing over the new holder.
  fake_.ModifyLease("default", "rtp", [](ordered_json &lease) {
    lease["spec"]["holderIdentity"] = "pod-c";
    lease["spec"]["leaseDurationSeconds"] = 3600;
  });
  ASSERT_TRUE(seen.WaitFor("stop 42 holder=pod-c"));
  ASSERT_TRUE(seen.WaitFor("change pod-c 42"));
  EXPECT_TRUE(
      log_.Has("leaderelection: failed to renew lease default/rtp: lease now held by \"pod-c\""));
  EXPECT_EQ(fake_.Lease("default", "rtp")->at("spec")["holderIdentity"], "pod-c");
  // The election goes on: once pod-c gives the Lease back, this instance leads again.
  fake_.ModifyLease("default", "rtp",
                    [](ordered_json &lease) { lease["spec"]["holderIdentity"] = ""; });
  const auto count = [](const char *event, long n) {
    std::unique_lock lock(seen.mutex);
    return seen.changed.wait_for(
        lock, 60s, [&] { return std::count(seen.events.begin(), seen.events.end(), event) == n; });
  };
  ASSERT_TRUE(count("start 42", 2));
  Leader_Break(handle);
  ASSERT_TRUE(count("stop 42 holder=pod-a", 1));
  ASSERT_TRUE(log_.WaitForMessage("pod-a: Leader election stopped"));
  // An ended election can be started again on the same configuration.
  ASSERT_EQ(Leader_Start(handle, "pod-a"), 0);
  ASSERT_TRUE(count("start 42", 3));
  Leader_Stop(handle);
  ASSERT_TRUE(count("stop 42 holder=pod-a", 2));
  ASSERT_TRUE(log_.WaitForMessage("pod-a: Leader election stopped", 2));
  // A stop callback after each start, and none more.
  EXPECT_EQ(std::count_if(seen.events.begin(), seen.events.end(),
                          [](const std::string &e) { return e.rfind("stop", 0) == 0; }),
            3);
}

} // namespace
