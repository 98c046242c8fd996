#pragma once

// The timed loops of the election: jittered repetition and polling with a ticker. Waits run
// on the token's clock and end at once when the token ends. An exception that escapes one run
// of the caller's function is reported to the levelled log and counts as a failed run.

#include "clock.h"
#include "context.h"

#include <functional>

namespace kubeleader {

// Draws r uniformly from [0, 1) for each jittered wait.
using RandomSource = std::function<double()>;
RandomSource DefaultRandomSource();

// duration * (1 + maxFactor * r); a maxFactor of 0 or less means 1.
Duration Jitter(Duration duration, double maxFactor, double r);

// Waits duration on the clock; false when ctx ended first (or had ended).
bool Sleep(const ContextPtr &ctx, const std::shared_ptr<Clock> &clock, Duration duration);

// Runs fn at once, then again after each wait of Jitter(period, jitterFactor, random()),
// counted from the end of the run, until ctx ends. ctx is checked before each run. With
// latest, a wait also ends when the clock reaches the time latest() gives after the run.
void JitterUntil(const ContextPtr &ctx, const std::shared_ptr<Clock> &clock,
                 const std::function<void()> &fn, Duration period, double jitterFactor,
                 const RandomSource &random, const std::function<Duration()> &latest = {});

// Tries condition at once and then at every tick of a ticker with the interval, started
// with the call, until a try returns true (no error) or ctx ends (its error).
Error PollImmediateUntil(const ContextPtr &ctx, const std::shared_ptr<Clock> &clock,
                         Duration interval, const std::function<bool()> &condition);

} // namespace kubeleader
