#include "wait.h"

#include "klog.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <random>
#include <string>

namespace kubeleader {
namespace {

// Runs one attempt; an escaping exception is logged and the attempt counts as failed.
template <class F> bool GuardedAttempt(F &&fn) {
  try {
    return fn();
  } catch (const std::exception &e) {
    klog::ErrorS(e.what(), std::string("Observed an exception in a retry loop: ") + e.what());
  } catch (...) {
    klog::ErrorS("unknown exception", "Observed an exception in a retry loop");
  }
  return false;
}

} // namespace

RandomSource DefaultRandomSource() {
  return [] {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
}

Duration Jitter(Duration duration, double maxFactor, double r) {
  if (maxFactor <= 0.0) {
    maxFactor = 1.0;
  }
  return duration + Duration(static_cast<Duration::rep>(r * maxFactor *
                                                        static_cast<double>(duration.count())));
}

bool Sleep(const ContextPtr &ctx, const std::shared_ptr<Clock> &clock, Duration duration) {
  if (ctx->Done()) {
    return false;
  }
  auto [wait, cancel] = Context::WithTimeout(ctx, clock, duration);
  wait->Wait();
  cancel();
  return !ctx->Done();
}

void JitterUntil(const ContextPtr &ctx, const std::shared_ptr<Clock> &clock,
                 const std::function<void()> &fn, Duration period, double jitterFactor,
                 const RandomSource &random, const std::function<Duration()> &latest) {
  while (!ctx->Done()) {
    GuardedAttempt([&] {
      fn();
      return true;
    });
    Duration pause = jitterFactor > 0.0 ? Jitter(period, jitterFactor, random()) : period;
    if (latest) {
      pause = std::clamp(latest() - clock->Now(), Duration::zero(), pause);
    }
    try {
      if (!Sleep(ctx, clock, pause)) {
        return;
      }
    } catch (const std::exception &e) {
      // Without a timer the loop cannot pace itself; it ends rather than spin.
      klog::ErrorS(e.what(), std::string("Observed an exception in a retry loop: ") + e.what());
      return;
    }
  }
}

Error PollImmediateUntil(const ContextPtr &ctx, const std::shared_ptr<Clock> &clock,
                         Duration interval, const std::function<bool()> &condition) {
  const Duration start = clock->Now();
  Duration tick = start; // the tick last taken
  while (true) {
    if (ctx->Done()) {
      return ctx->Err();
    }
    if (GuardedAttempt(condition)) {
      return {};
    }
    // A ticker's channel holds one tick: after a try that took longer than an interval the
    // latest tick is taken at once, and the ones before it are lost.
    const Duration now = clock->Now();
    if (interval > Duration::zero() && tick + interval <= now) {
      tick = start + (now - start) / interval * interval;
      continue;
    }
    tick += interval;
    try {
      auto [wait, cancel] = Context::WithDeadline(ctx, clock, tick);
      wait->Wait();
      cancel();
    } catch (const std::exception &e) {
      klog::ErrorS(e.what(), std::string("Observed an exception in a retry loop: ") + e.what());
      return Error::Other(std::string("poll: ") + e.what());
    }
  }
}

} // namespace kubeleader
