/*
 * Tests how AudioEngine gets its processing instance asynchronously from InstanceWorker. The
 * factory runs on the worker thread, PollInstance takes a finished result without blocking,
 * WaitInstance blocks for it, and a factory's exception comes back on the owner thread.
 * TracedInstance records which thread destroys an instance, so the tests can check where releases
 * happen. Gate holds a factory in the middle of its job, which lets a test act while the job is
 * still running.
 */
#include "engine/AudioEngine.h"
#include "engine/InstanceWorker.h"

#include "BareEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace engine;

using enginetest::BareEngine;

// An instance without a library process that notes which thread tore it down.
class TracedInstance final : public ProcessingInstance {
public:
  explicit TracedInstance(std::thread::id *destroyedOn) : destroyedOn_(destroyedOn) {}
  // The pointer refers to a variable in the test that is declared before the engine, so it
  // outlives every instance that writes to it.
  ~TracedInstance() override { *destroyedOn_ = std::this_thread::get_id(); }

private:
  std::thread::id *destroyedOn_;
};

// A door that factories wait at until the test opens it; it also tells when a factory has
// arrived there.
class Gate {
public:
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Notifying after the lock is released is enough, because the waiters check their predicate
    // under the mutex. notify_all is needed because both Pass and AwaitArrivals wait on the one
    // condition variable.
    changed_.notify_all();
  }
  void Pass() {
    // The arrival is counted and announced before blocking, so AwaitArrivals wakes while the
    // factory is still held at the door.
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void AwaitArrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

// Polls as the packet path does, until the request has been taken.
int PollUntilTaken(AudioEngine &engine) {
  // The deadline turns a worker that never finishes into a failed expectation (a return of 0)
  // instead of a hung test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (engine.PollInstance() == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return 0;
    }
    std::this_thread::yield();
  }
  return 1;
}

TEST(AudioEngineTest, FreshEngineHasNothing) {
  int calls = 0;
  BareEngine engine([&](std::uint32_t) {
    ++calls;
    return std::make_shared<ProcessingInstance>();
  });
  EXPECT_FALSE(engine.HasPendingRequest());
  EXPECT_EQ(engine.PollInstance(), 0);
  engine.WaitInstance();
  EXPECT_FALSE(engine.Instance());
  EXPECT_EQ(engine.AvailableFrames(), 0u);
  // MaxFrames is static, so 4096 holds before any instance exists.
  EXPECT_EQ(AudioEngine::MaxFrames(), 4096u);
  EXPECT_EQ(calls, 0) << "the constructor requests nothing";
}

TEST(AudioEngineTest, PollTakesTheResultOnlyOnceItIsDone) {
  Gate gate;
  std::vector<std::uint32_t> hints;
  const auto made = std::make_shared<ProcessingInstance>();
  BareEngine engine([&](std::uint32_t hint) {
    hints.push_back(hint);
    gate.Pass();
    return made;
  });

  engine.RequestInstance(48);
  EXPECT_TRUE(engine.HasPendingRequest());
  gate.AwaitArrivals(1);
  // The factory is held at the gate, so polling must neither block nor drop the request.
  EXPECT_EQ(engine.PollInstance(), 0) << "the job is still running";
  EXPECT_TRUE(engine.HasPendingRequest());
  EXPECT_FALSE(engine.Instance());

  gate.Open();
  EXPECT_EQ(PollUntilTaken(engine), 1);
  EXPECT_EQ(engine.Instance(), made);
  EXPECT_FALSE(engine.HasPendingRequest());
  EXPECT_EQ(engine.PollInstance(), 0) << "nothing pending any more";
  EXPECT_EQ(hints, std::vector<std::uint32_t>{48});
}

TEST(AudioEngineTest, EmptyResultLeavesNoInstance) {
  BareEngine engine([](std::uint32_t) { return std::shared_ptr<ProcessingInstance>(); });
  engine.RequestInstance(0);
  // A factory that returns an empty pointer still completes the request: the poll returns 1, and
  // no instance is left.
  EXPECT_EQ(PollUntilTaken(engine), 1) << "an empty result is still a result";
  EXPECT_FALSE(engine.Instance());
  EXPECT_FALSE(engine.HasPendingRequest());

  engine.RequestInstance(0);
  engine.WaitInstance();
  EXPECT_FALSE(engine.Instance());
  EXPECT_FALSE(engine.HasPendingRequest());
}

TEST(AudioEngineTest, FactoryExceptionIsRethrownOnTheOwnerAndClearsTheRequest) {
  std::thread::id threwOn;
  BareEngine engine([&](std::uint32_t) -> std::shared_ptr<ProcessingInstance> {
    threwOn = std::this_thread::get_id();
    throw std::runtime_error("no instance today");
  });

  engine.RequestInstance(64);
  EXPECT_THROW(engine.WaitInstance(), std::runtime_error);
  EXPECT_FALSE(engine.HasPendingRequest());
  EXPECT_FALSE(engine.Instance());
  EXPECT_NE(threwOn, std::this_thread::get_id()) << "the factory runs on the worker";

  engine.RequestInstance(64);
  // PollInstance rethrows the factory's exception just as WaitInstance does, and it clears the
  // request either way.
  EXPECT_THROW(PollUntilTaken(engine), std::runtime_error);
  EXPECT_FALSE(engine.HasPendingRequest());
}

TEST(AudioEngineTest, EmptyFactoryThrowsBadFunctionCall) {
  // Calling an empty std::function throws std::bad_function_call on the worker, and that exception
  // reaches the owner like any other.
  BareEngine engine(InstanceFactory{});
  engine.RequestInstance(0);
  EXPECT_THROW(engine.WaitInstance(), std::bad_function_call);
  EXPECT_FALSE(engine.HasPendingRequest());
}

TEST(AudioEngineTest, RequestReleasesTheCurrentInstanceAtOnce) {
  std::thread::id firstDestroyedOn;
  Gate gate;
  int calls = 0;
  BareEngine engine([&](std::uint32_t) -> std::shared_ptr<ProcessingInstance> {
    if (++calls == 1) {
      return std::make_shared<TracedInstance>(&firstDestroyedOn);
    }
    gate.Pass();
    return std::make_shared<ProcessingInstance>();
  });
  engine.RequestInstance(64);
  engine.WaitInstance();
  ASSERT_TRUE(engine.Instance());

  // The request releases the current instance at once, so for a while there is no instance at all.
  engine.RequestInstance(32);
  EXPECT_FALSE(engine.Instance());
  EXPECT_EQ(firstDestroyedOn, std::this_thread::get_id())
      << "torn down by the request, on the owner thread, before the new one exists";
  gate.Open();
  engine.WaitInstance();
  EXPECT_TRUE(engine.Instance());
}

TEST(AudioEngineTest, JobsRunInOrderAndADroppedResultIsReleasedOnTheWorker) {
  std::thread::id droppedOn;
  std::thread::id workerId;
  std::vector<std::uint32_t> hints;
  Gate gate;
  BareEngine engine([&](std::uint32_t hint) -> std::shared_ptr<ProcessingInstance> {
    hints.push_back(hint);
    workerId = std::this_thread::get_id();
    if (hint == 1) {
      gate.Pass();
      return std::make_shared<TracedInstance>(&droppedOn);
    }
    return std::make_shared<ProcessingInstance>();
  });

  engine.RequestInstance(1);
  gate.AwaitArrivals(1);
  // The running job's result is dropped. Its last owner is then on the worker, which is where
  // TracedInstance is destroyed. The hints 1, 2, 3 show that superseded jobs still run, in order.
  engine.RequestInstance(2); // drops the first request while its job runs
  engine.RequestInstance(3);
  gate.Open();
  engine.WaitInstance();
  EXPECT_TRUE(engine.Instance());
  EXPECT_EQ(hints, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(droppedOn, workerId);
}

TEST(AudioEngineTest, DestructionWaitsForTheRunningJob) {
  Gate gate;
  std::atomic<bool> finished{false};
  std::thread::id unclaimedDestroyedOn;
  auto engine = std::make_unique<BareEngine>([&](std::uint32_t) {
    gate.Pass();
    auto made = std::make_shared<TracedInstance>(&unclaimedDestroyedOn);
    finished = true;
    return made;
  });
  engine->RequestInstance(64);
  gate.AwaitArrivals(1);

  // The main thread is about to block in reset while the destructor waits for the held job, so the
  // gate has to be opened from another thread.
  std::thread opener([&] { gate.Open(); });
  engine.reset();
  opener.join();
  EXPECT_TRUE(finished);
  // A non-default id shows that the result nobody polled for was still destroyed.
  EXPECT_NE(unclaimedDestroyedOn, std::thread::id()) << "the unclaimed result is released";
}

TEST(AudioEngineTest, DestructionReleasesTheCurrentInstanceOnTheDestroyingThread) {
  std::thread::id destroyedOn;
  auto engine = std::make_unique<BareEngine>(
      [&](std::uint32_t) { return std::make_shared<TracedInstance>(&destroyedOn); });
  engine->RequestInstance(64);
  engine->WaitInstance();
  engine.reset();
  // The engine's destructor releases the instance it holds on the thread that destroys the engine,
  // not on the worker.
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

TEST(InstanceWorkerTest, StopFinishesTheRunningJobAndNeverRunsQueuedOnes) {
  Gate gate;
  std::vector<std::uint32_t> ran;
  auto factory = [&](std::uint32_t hint) {
    ran.push_back(hint);
    if (hint == 1) {
      gate.Pass();
    }
    return std::make_shared<ProcessingInstance>();
  };
  std::future<std::shared_ptr<ProcessingInstance>> first;
  std::future<std::shared_ptr<ProcessingInstance>> queued;
  {
    InstanceWorker worker;
    InstanceJob running = InstanceJob::Create(factory, 1);
    first = running.promise.get_future();
    worker.Post(std::move(running));
    gate.AwaitArrivals(1);
    InstanceJob waiting = InstanceJob::Create(factory, 2);
    queued = waiting.promise.get_future();
    worker.Post(std::move(waiting));

    // The stop is requested while job 1 is held and job 2 is queued. Job 1 finishes and keeps its
    // value. Job 2's promise is destroyed without a value, so its future reports broken_promise.
    worker.RequestStop();
    gate.Open();
  } // joins
  EXPECT_EQ(ran, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(first.get());
  try {
    queued.get();
    ADD_FAILURE() << "a queued job ran";
  } catch (const std::future_error &e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

} // namespace
