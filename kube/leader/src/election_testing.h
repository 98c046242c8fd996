#pragma once

// A seam for tests only: the in-cluster settings, the clock and the random source that
// Leader_Start uses instead of the environment, the pod's files and the system's clock.

#include "clock.h"
#include "restconfig.h"
#include "wait.h"

#include <memory>
#include <optional>

namespace kubeleader::testing {

struct ElectionOverrides {
  InClusterSource source;
  std::shared_ptr<Clock> clock; // null: a SystemClock per election
  RandomSource random;          // empty: the default
};

// Applies to the Leader_Start calls that follow; nullopt restores the defaults.
void SetElectionOverrides(std::optional<ElectionOverrides> overrides);

} // namespace kubeleader::testing
