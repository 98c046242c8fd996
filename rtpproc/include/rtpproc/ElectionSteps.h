#pragma once

#include "engine/AudioEngine.h"
#include "engine/QuitFlag.h"
#include "rtpproc/ElectionSettings.h"

#include <memory>
#include <optional>

namespace rtpproc {

// rtpproc's side of the Kubernetes leader election, at the points of the main flow where it
// acts: set-up before the instance factory, the waits for leadership before and after the
// engine is made, the break after the run and the stop at the end of the shutdown.
//
// Without a lease name the election is off and none of these steps does anything. The
// leadership component is not part of this build: a process asked to take part in an
// election refuses to start rather than process beside the leader.
class ElectionSteps {
public:
  // Returns the exit status when the process must end now (255 for a refused set-up).
  [[nodiscard]] std::optional<int> SetUp(const ElectionSettings &settings);

  bool On() const noexcept { return on_; }
  // The wait for leadership comes before the engine and its instance are made.
  bool WaitsBeforeCreate() const noexcept { return on_ && waitForCreate_; }

  // Blocks until this process leads or quit is set; with an engine, its instance reports the
  // state as its health first.
  void WaitForLeadership(const std::shared_ptr<engine::AudioEngine> &engine,
                         const engine::QuitFlag &quit);
  // Hands the election state to the current instance's web server as its health.
  void UpdateHealth();
  // After the run: leaves the election and reports it.
  void Break();
  // End of the shutdown, once the engine is gone: stops the election.
  void Stop();

private:
  bool on_ = false;
  bool waitForCreate_ = false;
};

} // namespace rtpproc
