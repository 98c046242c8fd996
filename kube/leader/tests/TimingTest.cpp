// Cancellation tokens, jittered waits and polling, on a clock the test moves.
#include "ManualClock.h"

#include "context.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;
using test::ManualClock;

// Cancellation only flows down the tree: ending c leaves its parent a and its sibling b running,
// while ending a also ends b, whose callback runs exactly once even when a is cancelled twice.
TEST(Context, CancelEndsChildrenNotParents) {
  const ContextPtr root = Context::Background();
  auto [a, cancelA] = Context::WithCancel(root);
  auto [b, cancelB] = Context::WithCancel(a);
  auto [c, cancelC] = Context::WithCancel(a);
  int called = 0;
  // The registration is kept in a named variable so that it stays in place until cancelA; a
  // destroyed registration is never called, as a later test shows.
  Context::Registration registration = b->OnDone([&] { ++called; });
  cancelC();
  EXPECT_TRUE(c->Done());
  EXPECT_FALSE(a->Done());
  EXPECT_FALSE(b->Done());
  cancelA();
  EXPECT_TRUE(b->Done());
  EXPECT_EQ(b->Err().text(), "context canceled");
  EXPECT_EQ(b->Err().kind(), Error::Kind::Canceled);
  EXPECT_EQ(called, 1);
  cancelA(); // again: nothing
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(root->Done());
  // A registration on an ended token runs at once.
  Context::Registration late = c->OnDone([&] { ++called; });
  EXPECT_EQ(called, 2);
}

// The child asks for 30s but inherits its parent's earlier 10s deadline, so at 10s both end; the
// cancel-only grandchild then reports DeadlineExceeded, not Canceled.
TEST(Context, DeadlinesEndOnTheClock) {
  const auto clock = std::make_shared<ManualClock>();
  auto [parent, cancelParent] = Context::WithTimeout(Context::Background(), clock, 10s);
  auto [child, cancelChild] = Context::WithTimeout(parent, clock, 30s);
  auto [late, cancelLate] = Context::WithCancel(child);
  clock->Advance(9s);
  EXPECT_FALSE(child->Done());
  clock->Advance(1s);
  EXPECT_TRUE(parent->Done());
  EXPECT_EQ(child->Err().text(), "context deadline exceeded");
  EXPECT_EQ(late->Err().kind(), Error::Kind::DeadlineExceeded);
  // An ended token leaves no timer behind.
  EXPECT_EQ(clock->NextTimer(), Duration::max());
  // A deadline already passed ends the token at once.
  auto [past, cancelPast] = Context::WithDeadline(Context::Background(), clock, clock->Now());
  EXPECT_TRUE(past->Done());
}

// The registration is destroyed when its block closes, which removes the callback before cancel
// runs.
TEST(Context, RemovedRegistrationIsNotCalled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool called = false;
  {
    Context::Registration registration = ctx->OnDone([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

// Each waiter holds its own copy of the token pointer and blocks in Wait; a single cancel must
// wake all four.
TEST(Context, CancelWakesWaitersOnOtherThreads) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, ctx = ctx] {
      ctx->Wait();
      ++woken;
    });
  }
  cancel();
  for (std::thread &waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(woken, 4);
}

TEST(Context, ConcurrentCancelAndUnregister) {
  // The round repeats 200 times to catch a cancel that runs the callback while reset removes it.
  // Once reset returns, the count must not grow, and the callback runs at most once.
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::optional<Context::Registration> registration(ctx->OnDone([&] { ++calls; }));
    std::thread canceller([cancel = cancel] { cancel(); });
    registration.reset(); // waits for the callback when it runs right now
    const int seen = calls.load();
    canceller.join();
    EXPECT_EQ(calls.load(), seen);
    EXPECT_LE(seen, 1);
  }
}

// Worked values: 1s + 0.5*1.2*1s = 1.6s; a factor of 0 becomes 1, giving 1s + 0.5*1s = 1.5s; a
// random value of 0 leaves the base unchanged.
TEST(Wait, JitterStaysWithinItsFactor) {
  EXPECT_EQ(Jitter(1s, 1.2, 0.0), 1s);
  EXPECT_EQ(Jitter(1s, 1.2, 0.5), 1600ms);
  EXPECT_EQ(Jitter(1s, 0.0, 0.5), 1500ms); // a factor of 0 means 1
  const RandomSource random = DefaultRandomSource();
  for (int i = 0; i < 1000; ++i) {
    const double r = random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

// With the random value fixed at 0.5, every wait is 1.6s and starts after a run ends. Runs
// therefore fall at 0, 1.6, 3.2 and 4.8s: one at the start and one after each of the three fires.
TEST(Wait, JitterUntilWaitsFromTheEndOfEachRun) {
  const auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<Duration> runs;
  std::mutex mutex;
  const Duration start = clock->Now();
  std::thread loop([&, ctx = ctx] {
    JitterUntil(
        ctx, clock,
        [&] {
          const std::lock_guard lock(mutex);
          runs.push_back(clock->Now() - start);
          if (runs.size() == 2) {
            throw std::runtime_error("escapes one run"); // counts as a run, nothing more
          }
        },
        1s, 1.2, [] { return 0.5; });
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock->AwaitWait());
    ASSERT_TRUE(clock->Fire());
  }
  ASSERT_TRUE(clock->AwaitWait());
  cancel(); // ends the wait at once
  loop.join();
  EXPECT_EQ(runs, (std::vector<Duration>{0s, 1600ms, 3200ms, 4800ms}));
}

// The token ends at 2.5s. Tries run at once and then on the ticks at 1s and 2s, and the third fire
// is the deadline, so the poll returns the token's error.
TEST(Wait, PollTriesAtOnceThenOnEveryTickUntilItsTokenEnds) {
  const auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), clock, 2500ms);
  std::vector<Duration> tries;
  const Duration start = clock->Now();
  Error result;
  std::thread poll([&, ctx = ctx] {
    result = PollImmediateUntil(ctx, clock, 1s, [&] {
      tries.push_back(clock->Now() - start);
      return false;
    });
  });
  ASSERT_TRUE(clock->AwaitWait());
  ASSERT_TRUE(clock->Fire()); // 1s
  ASSERT_TRUE(clock->AwaitWait());
  ASSERT_TRUE(clock->Fire()); // 2s
  ASSERT_TRUE(clock->AwaitWait());
  ASSERT_TRUE(clock->Fire()); // the deadline at 2.5s, before the tick at 3s
  poll.join();
  EXPECT_EQ(tries, (std::vector<Duration>{0s, 1s, 2s}));
  EXPECT_EQ(result.text(), "context deadline exceeded");
}

TEST(Wait, PollSucceedsAndKeepsTheTickerAfterASlowTry) {
  const auto clock = std::make_shared<ManualClock>();
  const Duration start = clock->Now();
  std::vector<Duration> tries;
  int count = 0;
  Error result;
  std::thread poll([&] {
    result = PollImmediateUntil(Context::Background(), clock, 1s, [&] {
      tries.push_back(clock->Now() - start);
      if (count++ == 1) {
        clock->Advance(2500ms); // this try takes two and a half intervals
      }
      return count == 4;
    });
  });
  ASSERT_TRUE(clock->AwaitWait());
  ASSERT_TRUE(clock->Fire()); // 1s: the slow try runs until 3.5s and finds a tick waiting
  ASSERT_TRUE(clock->AwaitWait());
  ASSERT_TRUE(clock->Fire()); // the next tick of the ticker, at 4s
  poll.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(tries, (std::vector<Duration>{0s, 1s, 3500ms, 4s}));
}

// Sleep returns false when its token ends first; a zero-length sleep on a token that never ends
// returns true.
TEST(Wait, SleepEndsWithItsToken) {
  const auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool slept = true;
  std::thread sleeper([&, ctx = ctx] { slept = Sleep(ctx, clock, 1h); });
  ASSERT_TRUE(clock->AwaitWait());
  cancel();
  sleeper.join();
  EXPECT_FALSE(slept);
  EXPECT_TRUE(Sleep(Context::Background(), clock, 0s));
}

} // namespace
