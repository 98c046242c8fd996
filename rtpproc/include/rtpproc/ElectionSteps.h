#pragma once

#include "engine/AudioEngine.h"
#include "engine/QuitFlag.h"
#include "rtpproc/ElectionSettings.h"
#include "rtpproc/LeaderState.h"
#include "rtpproc/ProcessorSettings.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace rtpproc {

// rtpproc's side of the Kubernetes leader election, at the points of the main flow where it
// acts: set-up before the instance factory, the waits for leadership before and after the
// engine is made, the break after the run and the stop at the end of the shutdown. All of
// them run on the main thread; the state they work on is the program's LeaderState.
//
// Without a lease name the election is off and none of these steps does anything.
class ElectionSteps {
public:
  // How long the shutdown waits for the election to end after stopping it. Cancelled, it
  // ends at once when waiting; when leading it first gives the Lease back, which takes at
  // most the renew deadline (2 s by default).
  static constexpr std::chrono::seconds kElectionEndLimit{5};

  explicit ElectionSteps(LeaderState &state = TheLeaderState()) : state_(state) {}

  // Checks the settings, configures and starts the election. The ports are those the
  // instance will serve (the JSON port with its default already in place). Returns the exit
  // status when the process must end now (255 for a refused set-up, refused timings
  // included).
  [[nodiscard]] std::optional<int> SetUp(const ElectionSettings &settings,
                                         const ProcessorSettings &ports);

  bool On() const noexcept { return state_.ElectionOn(); }
  // The wait for leadership comes before the engine and its instance are made.
  bool WaitsBeforeCreate() const noexcept { return On() && waitForCreate_; }

  // Blocks until this process leads or the program's quit flag (the one the state watches)
  // is set; with an engine, its instance reports the state as its health first.
  void WaitForLeadership(const std::shared_ptr<engine::AudioEngine> &engine,
                         const engine::QuitFlag &quit);
  // Hands the election state to the current instance's web server as its health.
  void UpdateHealth();
  // What the engine's packet path reads before it sends: null with the election off.
  const engine::SendDeadline *SendDeadline() const noexcept {
    return On() ? &state_.SendDeadline() : nullptr;
  }
  // After the run: leaves the election and reports it.
  void Break();
  // End of the shutdown, once the engine is gone: stops the election, waits until it has
  // ended (the Lease is given back by then), then the wait on quit when one is set.
  void Stop();

private:
  LeaderState &state_;
  bool waitForCreate_ = false;
  bool started_ = false;
  std::int32_t waitOnQuitSec_ = 0;
};

} // namespace rtpproc
