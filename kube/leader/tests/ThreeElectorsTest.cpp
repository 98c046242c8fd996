// Three electors as processes against the fake API server, through many hand-overs: the
// leader is killed or releases the Lease, and a fresh process takes the place of the one that
// left. No two leaderships overlap while the server answers everyone, and the failover
// times are reported.
#include "testsupport/ChildProcess.h"
#include "testsupport/TempDir.h"

#include <kubefake/FakeApiServer.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Nanos = std::int64_t;

// Short timings: a lease of 2s, renewals given up after 1s, attempts every 250ms (jittered up
// to 550ms while acquiring).
constexpr const char *kLease = "2s";
constexpr const char *kRenew = "1s";
constexpr const char *kRetry = "250ms";
constexpr int kRounds = 8;

Nanos Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  struct Event {
    std::string identity;
    std::string what; // started, stopped, new, result
    Nanos time;
  };
  std::vector<Event> list;

  void Add(Event event) {
    {
      const std::lock_guard lock(mutex);
      list.push_back(std::move(event));
    }
    changed.notify_all();
  }
  template <class F> bool WaitFor(F condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return condition(list); });
  }
};

// One elector process, its standard input and a reader of its reports. Only the reader
// thread reads the process's output until it ends; the process is waited for after that.
class Elector {
public:
  Elector(const std::string &identity, const std::string &dir, const kubefake::FakeApiServer &fake,
          Events &events)
      : identity_(identity), process_(Options(identity, dir, fake)),
        reader_([this, &events] { Read(events); }) {}
  ~Elector() {
    if (!finished_) {
      Kill();
    }
  }
  const std::string &Identity() const { return identity_; }
  void Command(const std::string &command) { process_.Send(command + "\n"); }
  // Ends standard input: the process stops its election and exits.
  void Finish() {
    process_.CloseStdin();
    Reap();
  }
  void Kill() {
    process_.Signal(SIGKILL);
    Reap();
  }

private:
  static testsupport::ChildOptions Options(const std::string &identity, const std::string &dir,
                                           const kubefake::FakeApiServer &fake) {
    testsupport::ChildOptions options =
        testsupport::Command({KUBE_LEADER_ELECTOR_CHILD, identity, dir, fake.Address(),
                              std::to_string(fake.Port()), kLease, kRenew, kRetry});
    options.stdinPipe = true;
    options.stdoutPipe = true;
    return options;
  }
  // Until the output ends: an elector may stay quiet for as long as it waits, and the test's
  // own waits carry the limits (the child is killed when the test leaves).
  void Read(Events &events) {
    while (const std::optional<std::string> text = process_.ReadLine(std::chrono::hours(24))) {
      std::istringstream line(*text);
      std::string what, value;
      Nanos time = 0;
      line >> what;
      if (what == "new" || what == "result" || what == "serviceaccount") {
        line >> value;
        what += " " + value;
      }
      line >> time;
      events.Add({identity_, what, time});
    }
  }
  void Reap() {
    reader_.join();
    process_.Wait();
    finished_ = true;
  }

  std::string identity_;
  testsupport::ChildProcess process_;
  std::thread reader_;
  bool finished_ = false;
};

struct Interval {
  std::string identity;
  Nanos start;
  Nanos end;
};

std::string Milliseconds(const std::vector<double> &values) {
  std::ostringstream text;
  for (const double v : values) {
    text << static_cast<long>(v) << " ";
  }
  return text.str();
}

TEST(ThreeElectors, NoOverlapThroughHandOversAndKills) {
  testsupport::TempDir dir;
  kubefake::FakeApiServer fake;
  Events events;
  std::map<std::string, std::unique_ptr<Elector>> live;
  int next = 0;
  const auto spawn = [&] {
    const std::string identity = "elector-" + std::to_string(next++);
    fake.AddClient(identity);
    const std::filesystem::path sa = dir.Path() / identity;
    std::filesystem::create_directories(sa);
    fake.WriteServiceAccount(sa.string(), identity);
    live[identity] = std::make_unique<Elector>(identity, sa.string(), fake, events);
  };
  for (int i = 0; i < 3; ++i) {
    spawn();
  }
  // Leaderships, by identity: start and (when over) end.
  std::map<std::string, Interval> intervals;
  std::vector<double> killFailover, releaseFailover;
  std::string leader;
  const auto startedOf = [](const std::vector<Events::Event> &list, const std::string &except) {
    for (const auto &event : list) {
      if (event.what == "started" && event.identity != except) {
        return event;
      }
    }
    return Events::Event{};
  };

  for (int round = 0; round <= kRounds; ++round) {
    // The next leader, other than the one that just left.
    Events::Event started;
    ASSERT_TRUE(events.WaitFor([&](const auto &list) {
      for (const auto &event : list) {
        if (event.what == "started" && !intervals.count(event.identity)) {
          started = event;
          return true;
        }
      }
      return false;
    })) << "round "
        << round << ": nobody took over";
    (void)startedOf;
    intervals[started.identity] = {started.identity, started.time, INT64_MAX};
    if (round > 0) {
      const Interval &previous = intervals[leader];
      (round % 2 == 1 ? killFailover : releaseFailover)
          .push_back(static_cast<double>(started.time - previous.end) / 1e6);
    }
    leader = started.identity;
    if (round == kRounds) {
      break;
    }
    // The others have seen the leader renew: a few renewals after its start.
    const std::string client = leader;
    ASSERT_TRUE(fake.WaitForRequests([&](const auto &requests) {
      int renewals = 0;
      for (const auto &request : requests) {
        renewals += request.client == client && request.method == "PUT" && request.status == 200 &&
                            request.time.time_since_epoch().count() > started.time
                        ? 1
                        : 0;
      }
      return renewals >= 3;
    }));
    if (round % 2 == 0) {
      // The leader dies: its leadership ends at the kill at the latest.
      intervals[leader].end = Now();
      live[leader]->Kill();
    } else {
      // The leader stops, then releases the Lease: its leadership ends with the stop
      // callback, which comes before the write that releases.
      live[leader]->Command("break");
      ASSERT_TRUE(events.WaitFor([&](const auto &list) {
        return std::any_of(list.begin(), list.end(), [&](const auto &e) {
          return e.identity == client && e.what == "stopped";
        });
      }));
      Nanos released = INT64_MAX;
      const auto isRelease = [&](const kubefake::RequestRecord &request) {
        return request.client == client && request.method == "PUT" && request.status == 200 &&
               request.body.find("\"holderIdentity\":\"\"") != std::string::npos;
      };
      ASSERT_TRUE(fake.WaitForRequests([&](const auto &requests) {
        return std::any_of(requests.begin(), requests.end(), isRelease);
      })) << "no release written";
      for (const auto &request : fake.Requests()) {
        if (isRelease(request)) {
          released = request.time.time_since_epoch().count();
        }
      }
      Nanos stopped = 0;
      {
        const std::lock_guard lock(events.mutex);
        for (const auto &e : events.list) {
          if (e.identity == client && e.what == "stopped") {
            stopped = e.time;
          }
        }
      }
      intervals[leader].end = std::min(released, stopped);
      live[leader]->Finish();
    }
    live.erase(leader);
    spawn();
  }
  for (auto &[identity, elector] : live) {
    elector->Finish();
  }
  {
    const std::lock_guard lock(events.mutex);
    for (const auto &e : events.list) {
      if (e.what == "stopped" && intervals.count(e.identity) &&
          intervals[e.identity].end == INT64_MAX) {
        intervals[e.identity].end = e.time;
      }
      EXPECT_NE(e.what, "result 1");
      EXPECT_NE(e.what, "result 3");
    }
  }
  std::vector<Interval> sorted;
  for (const auto &[identity, interval] : intervals) {
    sorted.push_back(interval);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Interval &a, const Interval &b) { return a.start < b.start; });
  ASSERT_EQ(sorted.size(), static_cast<std::size_t>(kRounds + 1));
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_GE(sorted[i].start, sorted[i - 1].end)
        << sorted[i].identity << " started while " << sorted[i - 1].identity << " led";
  }
  std::printf("failover after SIGKILL (ms): %s\n", Milliseconds(killFailover).c_str());
  std::printf("failover after release (ms): %s\n", Milliseconds(releaseFailover).c_str());
  ::testing::Test::RecordProperty("failover_kill_ms", Milliseconds(killFailover));
  ::testing::Test::RecordProperty("failover_release_ms", Milliseconds(releaseFailover));
}

} // namespace
