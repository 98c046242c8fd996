#include "rtpproc/ElectionSteps.h"

#include "plog/Log.h"

namespace rtpproc {

std::optional<int> ElectionSteps::SetUp(const ElectionSettings &settings) {
  if (settings.leaseName.empty()) {
    return std::nullopt;
  }
  if (settings.leaseNamespace.empty()) {
    LOG_CONSOLE(plog::error)
        << "LEADERELECTION_LEASENAME is set, but not LEADERELECTION_NAMESPACE, can not continue.";
    return 255;
  }
  LOG_CONSOLE(plog::error)
      << "Leader Election is available only inside Kubernetes, can not continue.";
  return 255;
}

// The election never turns on in this build (SetUp refuses), so there is nothing to wait for,
// report, break or stop.
void ElectionSteps::WaitForLeadership(const std::shared_ptr<engine::AudioEngine> & /*engine*/,
                                      const engine::QuitFlag & /*quit*/) {}

void ElectionSteps::UpdateHealth() {}

void ElectionSteps::Break() {}

void ElectionSteps::Stop() {}

} // namespace rtpproc
