// The program's election state in-process: the health that a real instance's web server
// reports at /health, the callbacks' lines, the wait for leadership, and the redirect's
// serialisation against a fake of the component's redirect calls.

#include "testsupport/FreePort.h"
#include "testsupport/LogCapture.h"
#include "testsupport/Sockets.h"
#include "testsupport/TempDir.h"

#include "engine/CreateProcessingInstance.h"
#include "rtpproc/ElectionSteps.h"
#include "rtpproc/LeaderState.h"
#include "rtpproc/RedirectToLeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtpproc::LeaderState;
using rtpproc::RedirectToLeader;
using testsupport::FreeTcpPort;
using testsupport::LogCapture;

// The component's redirect calls, faked: a set is a handle; the fake counts how many are
// alive at once and which were stopped. Function pointers cannot capture: one fake per test.
struct FakeRedirects {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::string> alive;
  std::vector<std::string> started; // leaders, in order
  std::set<std::uint64_t> stopped;
  std::vector<int> ports;
  std::size_t mostAlive = 0;
  bool stoppedTwice = false;
  bool stoppedUnknown = false;
};
FakeRedirects *gFake = nullptr;

std::uint64_t FakeStart(const char *leader, int count, const int *ports) {
  std::unique_lock lock(gFake->mutex);
  const std::uint64_t handle = gFake->next++;
  gFake->alive[handle] = leader;
  gFake->started.emplace_back(leader);
  gFake->ports.assign(ports, ports + count);
  gFake->mostAlive = std::max(gFake->mostAlive, gFake->alive.size());
  lock.unlock();
  // A start takes a while (the leader's address is resolved): a second caller gets in here
  // unless the redirect serialises.
  std::this_thread::yield();
  return handle;
}

void FakeStop(std::uint64_t handle) {
  std::this_thread::yield();
  const std::lock_guard lock(gFake->mutex);
  if (gFake->stopped.contains(handle)) {
    gFake->stoppedTwice = true;
  }
  if (gFake->alive.erase(handle) == 0) {
    gFake->stoppedUnknown = true;
  }
  gFake->stopped.insert(handle);
}

class WithFakeRedirects : public testing::Test {
protected:
  WithFakeRedirects() { gFake = &fake; }
  ~WithFakeRedirects() override { gFake = nullptr; }
  static constexpr RedirectToLeader::Calls kCalls{FakeStart, FakeStop};
  FakeRedirects fake;
};

using RedirectSets = WithFakeRedirects;

TEST_F(RedirectSets, FollowTheReportsUntilClosed) {
  const struct Step {
    const char *leader; // null: Close
    bool quitting;
    std::vector<std::string> alive; // leaders of the live sets afterwards
  } steps[] = {
      {"10.0.0.7", false, {"10.0.0.7"}},
      {"10.0.0.8", false, {"10.0.0.8"}},
      // The leader released the Lease: nobody to forward to.
      {"", false, {}},
      {"10.0.0.9", true, {}},
      {"10.0.0.9", false, {"10.0.0.9"}},
      {nullptr, false, {}},
      // Closed: a late report starts nothing.
      {"10.0.0.7", false, {}},
      {nullptr, false, {}},
  };
  RedirectToLeader redirect(kCalls);
  redirect.SetPorts({8080, 5010});
  for (const Step &step : steps) {
    SCOPED_TRACE(step.leader != nullptr ? step.leader : "close");
    if (step.leader != nullptr) {
      redirect.Follow(step.leader, step.quitting);
    } else {
      redirect.Close();
    }
    std::vector<std::string> alive;
    for (const auto &[handle, leader] : fake.alive) {
      alive.push_back(leader);
    }
    EXPECT_EQ(alive, step.alive);
    EXPECT_EQ(redirect.Active(), !step.alive.empty());
  }
  EXPECT_EQ(fake.started, (std::vector<std::string>{"10.0.0.7", "10.0.0.8", "10.0.0.9"}));
  EXPECT_EQ(fake.ports, (std::vector<int>{8080, 5010}));
  EXPECT_FALSE(fake.stoppedTwice);
  EXPECT_FALSE(fake.stoppedUnknown);
}

TEST_F(RedirectSets, WithoutPortsNothingIsRedirected) {
  RedirectToLeader redirect(kCalls);
  redirect.Follow("10.0.0.7", false);
  EXPECT_FALSE(redirect.Active());
  EXPECT_TRUE(fake.started.empty());
}

// Reports on many threads at once, and the close among them: never two sets alive, every
// set stopped exactly once, none started after the close.
TEST_F(RedirectSets, OverlappingReportsKeepOneSetAndStopEveryOne) {
  RedirectToLeader redirect(kCalls);
  redirect.SetPorts({8080});
  std::atomic<bool> closed{false};
  std::atomic<int> startedAfterClose{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const char *leaders[] = {"10.0.0.1", "10.0.0.2", "", "10.0.0.3"};
      for (int i = 0; i < 300; ++i) {
        if (t == 0 && i == 150) {
          redirect.Close();
          closed = true;
          std::lock_guard lock(fake.mutex);
          startedAfterClose = -static_cast<int>(fake.started.size());
          continue;
        }
        redirect.Follow(leaders[(i + t) % 4], false);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(fake.mostAlive, 1u);
  EXPECT_TRUE(fake.alive.empty());
  EXPECT_EQ(fake.stopped.size(), fake.started.size());
  EXPECT_FALSE(fake.stoppedTwice);
  EXPECT_FALSE(fake.stoppedUnknown);
  EXPECT_EQ(startedAfterClose + static_cast<int>(fake.started.size()), 0);
  EXPECT_FALSE(redirect.Active());
}

// A live instance with a web server; its /health shows what the state hands over.
class LeaderHealth : public WithFakeRedirects {
protected:
  void SetUp() override {
    engine::InstanceParams params;
    params.storePath = dir.Path();
    params.jsonPort = FreeTcpPort();
    params.httpPort = FreeTcpPort();
    httpPort = static_cast<std::uint16_t>(params.httpPort);
    instance = engine::CreateProcessingInstance(params, 64);
    ASSERT_TRUE(instance);
    state.SetOwnId("10.0.0.5");
    state.TurnOn();
  }

  testsupport::HttpAnswer Health() const {
    return testsupport::HttpGet("127.0.0.1", httpPort, "/health");
  }

  LogCapture<> log;
  testsupport::TempDir dir;
  engine::QuitFlag quit{0};
  LeaderState state{quit, kCalls};
  std::uint16_t httpPort = 0;
  std::shared_ptr<engine::ProcessingInstance> instance;
};

TEST_F(LeaderHealth, ReportsEachChangeAtHealthWithItsLine) {
  const struct Step {
    const char *name;
    void (*act)(LeaderState &);
    int code;
    const char *text;
    const char *line; // null: none expected
  } steps[] = {
      {"no leader yet", nullptr, 503, "(10.0.0.5) Waiting leadership (current:)", nullptr},
      {"new leader", [](LeaderState &s) { s.OnNewLeader("10.0.0.7"); }, 503,
       "(10.0.0.5) Waiting leadership (current:10.0.0.7)",
       "INFO  10.0.0.5: Kubernetes: new leader 10.0.0.7"},
      {"elected", [](LeaderState &s) { s.OnElected(); }, 200, "(10.0.0.5) I am Leader (10.0.0.5)",
       "INFO  10.0.0.5: Elected as leader"},
      {"lost", [](LeaderState &s) { s.OnNotLeader(); }, 503,
       "(10.0.0.5) Waiting leadership (current:10.0.0.5)",
       "INFO  10.0.0.5: Kubernetes: not leader anymore -> quit"},
      {"lost again", [](LeaderState &s) { s.OnNotLeader(); }, 503,
       "(10.0.0.5) Waiting leadership (current:10.0.0.5)",
       "INFO  10.0.0.5: Kubernetes: not leader anymore"},
  };
  state.AttachInstance(instance);
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    if (step.act != nullptr) {
      step.act(state);
    }
    if (step.line != nullptr) {
      EXPECT_TRUE(log.HasText(step.line)) << step.line;
    }
    const testsupport::HttpAnswer answer = Health();
    EXPECT_EQ(answer.status, step.code);
    EXPECT_EQ(answer.contentType, "text/plain; charset=UTF-8");
    EXPECT_EQ(answer.body, step.text);
  }
  EXPECT_TRUE(engine::QuitRequested(quit));
  // The first loss asked to quit; the second found the flag set already.
  const std::vector<std::string> lines = log.Texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO  10.0.0.5: Kubernetes: not leader anymore -> quit"),
            1);
  // An instance that is gone is left alone.
  instance.reset();
  state.UpdateAppHealth();
  state.OnNewLeader("10.0.0.8");
  EXPECT_EQ(state.LeaderId(), "10.0.0.8");
}

TEST_F(LeaderHealth, WaitEndsOnceElected) {
  state.AttachInstance(instance);
  std::thread elector([this] {
    // Whenever it comes: before the wait, during it, or between two of its steps.
    state.OnElected();
  });
  state.WaitForLeadership(true);
  elector.join();
  EXPECT_TRUE(state.IsLeader());
  EXPECT_FALSE(engine::QuitRequested(quit));
  EXPECT_TRUE(log.HasText("INFO  10.0.0.5: Wait to be leader to start"));
  EXPECT_TRUE(log.HasText("INFO  10.0.0.5: We are now leader, starting"));
  EXPECT_FALSE(log.HasText("INFO  10.0.0.5: quit request while waiting to be leader"));
  EXPECT_EQ(Health().status, 200);
}

// The quit flag is set without a notification (as a signal handler does): the wait sees it
// within a step, breaks the election, stops the redirect and starts none afterwards.
TEST_F(LeaderHealth, WaitEndsOnQuitAndClosesTheRedirect) {
  state.SetRedirectPorts({8080});
  state.OnNewLeader("10.0.0.7");
  EXPECT_TRUE(state.Redirecting());
  std::thread signal([this] { engine::SetQuit(quit); });
  state.WaitForLeadership(false);
  signal.join();
  EXPECT_FALSE(state.IsLeader());
  EXPECT_TRUE(log.HasText("INFO  10.0.0.5: quit request while waiting to be leader"));
  EXPECT_FALSE(log.HasText("INFO  10.0.0.5: We are now leader, starting"));
  EXPECT_FALSE(state.Redirecting());
  state.OnNewLeader("10.0.0.8");
  EXPECT_FALSE(state.Redirecting());
  EXPECT_EQ(fake.started, std::vector<std::string>{"10.0.0.7"});
  EXPECT_TRUE(fake.alive.empty());
}

// New-leader reports may come after the election of this process (each on its own thread):
// none of them takes the ports that the instance is about to bind.
TEST_F(LeaderHealth, NoRedirectOnceElected) {
  state.SetRedirectPorts({8080, 5010});
  state.OnNewLeader("10.0.0.7");
  EXPECT_TRUE(state.Redirecting());
  state.OnElected();
  EXPECT_FALSE(state.Redirecting());
  state.OnNewLeader("10.0.0.7");
  EXPECT_FALSE(state.Redirecting());
  EXPECT_TRUE(fake.alive.empty());
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST_F(LeaderHealth, ElectionEndWaitsForTheStopAndTheThreadsEnd) {
  EXPECT_FALSE(state.AwaitElectionEnd(0ms));
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool release = false;
  std::thread election([&] {
    state.OnNotLeader();
    std::unique_lock lock(mutex);
    stopped = true;
    changed.notify_all();
    // The thread goes on after the callback, as the election thread does.
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopped; });
  }
  EXPECT_FALSE(state.AwaitElectionEnd(0ms));
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  election.join();
  // A joined thread's entry under /proc can outlive the join by a moment (always so under an
  // emulator): waited for, with a safety limit.
  EXPECT_TRUE(state.AwaitElectionEnd(30s));
}

// The set-up's checks and the redirect list, outside a cluster (the test process has no
// KUBERNETES_SERVICE_HOST): the ports are settled before the cluster check refuses.
TEST_F(RedirectSets, SetUpRefusesOutsideAClusterAfterSettlingTheRedirectPorts) {
  LogCapture<> log;
  const struct Case {
    const char *name;
    const char *leaseNamespace;
    bool waitForCreate;
    std::int32_t http, https;
    std::uint16_t json;
    bool on;
    std::vector<int> redirected; // what a new-leader report then forwards
    const char *error;
  } cases[] = {
      {"no namespace",
       "",
       true,
       8080,
       0,
       5010,
       false,
       {},
       "ERROR LEADERELECTION_LEASENAME is set, but not LEADERELECTION_NAMESPACE, can not "
       "continue."},
      {"wait for create",
       "media",
       true,
       8080,
       0,
       5010,
       true,
       {8080, 5010},
       "ERROR Leader Election is available only inside Kubernetes, can not continue."},
      {"all three ports",
       "media",
       true,
       8080,
       8443,
       5011,
       true,
       {8080, 8443, 5011},
       "ERROR Leader Election is available only inside Kubernetes, can not continue."},
      {"no wait for create",
       "media",
       false,
       8080,
       0,
       5010,
       true,
       {},
       "ERROR Leader Election is available only inside Kubernetes, can not continue."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    engine::QuitFlag quit{0};
    LeaderState state(quit, kCalls);
    rtpproc::ElectionSteps steps(state);
    rtpproc::ElectionSettings settings;
    settings.leaseName = "rtpproc";
    settings.leaseNamespace = c.leaseNamespace;
    settings.waitForCreate = c.waitForCreate;
    rtpproc::ProcessorSettings ports;
    ports.httpPort = c.http;
    ports.httpsPort = c.https;
    ports.jsonPort = c.json;
    EXPECT_EQ(steps.SetUp(settings, ports), 255);
    EXPECT_TRUE(log.HasText(c.error));
    EXPECT_EQ(state.ElectionOn(), c.on);
    fake.ports.clear();
    state.OnNewLeader("10.0.0.7");
    EXPECT_EQ(fake.ports, c.redirected);
    EXPECT_EQ(state.Redirecting(), !c.redirected.empty());
  }
  rtpproc::ElectionSettings off;
  EXPECT_EQ(rtpproc::ElectionSteps().SetUp(off, {}), std::nullopt);
  EXPECT_FALSE(rtpproc::TheLeaderState().ElectionOn());
}

} // namespace
