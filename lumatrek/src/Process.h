#pragma once

// What a process handle points at: the shared core, the host's one-chunk buffers, the
// auxiliary output buffers and the control of the update thread the host lends us.
#include "Dsp.h"
#include "ProcessCore.h"
#include "UniqueFd.h"
#include "lumatrek.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace lumatrek::detail {

// Life of the update service: Start moves Idle to Running and then to Ready or Failed, and
// to Ended when it returns; WaitReady waits for Ready, Failed or Ended.
struct UpdateControl {
  enum class State { Idle, Running, Ready, Failed, Ended };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Idle;
  bool stopRequested = false;
  UniqueFd stopFd; // eventfd that wakes the service when a stop is requested
};

} // namespace lumatrek::detail

struct lumatrek_Process {
  std::shared_ptr<lumatrek::detail::ProcessCore> core;
  std::vector<float> bufferIn;
  std::vector<float> bufferOut;
  std::array<std::vector<float>, lumatrek::detail::kAuxCount> auxBuffers;
  lumatrek::detail::UpdateControl update;
};
