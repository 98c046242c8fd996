#include "rtpproc/ElectionSteps.h"

#include "plog/Log.h"
#include "rtpproc/ElectionCallbacks.h"

#include <kubeleader/leader.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rtpproc {
namespace {

constexpr int kVerboseLogLevel = 4; // INFO
constexpr int kQuietLogLevel = 9;   // VERB5
constexpr int kSettingsRefused = 3; // Leader_Start: the election settings are refused

// The debugging waits on start and on quit: only a positive number of seconds waits (and
// says so). A negative value is taken as no wait rather than as a wait of nearly forever.
void WaitSeconds(const std::string &ownId, const char *what, std::int32_t seconds) {
  if (seconds > 0) {
    LOG_CONSOLE(plog::info) << ownId << ": DEBUG: " << what;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

struct FreeText {
  void operator()(char *text) const { std::free(text); }
};

struct DurationVariable {
  const char *name;
  const std::string &text;
};

// The settings as the environment gave them, for the lines that refuse them.
std::string Quoted(const DurationVariable &variable) {
  return std::string(variable.name) + " \"" + variable.text + "\"";
}

} // namespace

std::optional<int> ElectionSteps::SetUp(const ElectionSettings &settings,
                                        const ProcessorSettings &ports) {
  if (settings.leaseName.empty()) {
    return std::nullopt;
  }
  if (settings.leaseNamespace.empty()) {
    LOG_CONSOLE(plog::error)
        << "LEADERELECTION_LEASENAME is set, but not LEADERELECTION_NAMESPACE, can not continue.";
    return 255;
  }
  state_.TurnOn();
  waitForCreate_ = settings.waitForCreate;
  waitOnQuitSec_ = settings.waitOnQuitSec;
  if (settings.waitForCreate) {
    std::vector<int> redirect;
    for (const int port : {ports.httpPort, ports.httpsPort, static_cast<int>(ports.jsonPort)}) {
      if (port != 0) {
        redirect.push_back(port);
      }
    }
    state_.SetRedirectPorts(std::move(redirect));
  }
  if (!Leader_CheckInNode()) {
    LOG_CONSOLE(plog::error)
        << "Leader Election is available only inside Kubernetes, can not continue.";
    return 255;
  }
  const DurationVariable durations[] = {{"LEADERELECTION_LEASEDURATION", settings.leaseDuration},
                                        {"LEADERELECTION_RENEWDEADLINE", settings.renewDeadline},
                                        {"LEADERELECTION_RETRYPERIOD", settings.retryPeriod}};
  for (const DurationVariable &duration : durations) {
    if (!Leader_IsDuration(duration.text.c_str())) {
      LOG_CONSOLE(plog::error) << Quoted(duration)
                               << " is not a duration (such as 3s or 500ms), can not continue.";
      return 255;
    }
  }

  const std::uint64_t handle = Leader_NewConfig();
  state_.SetConfigHandle(handle);
  Leader_SetConfigLeaseName(handle, settings.leaseName.c_str());
  Leader_SetConfigNamespace(handle, settings.leaseNamespace.c_str());
  Leader_SetLeaseDuration(handle, settings.leaseDuration.c_str());
  Leader_SetRenewDeadline(handle, settings.renewDeadline.c_str());
  Leader_SetRetryPeriod(handle, settings.retryPeriod.c_str());
  Leader_SetConfigStartCallback(handle, OnElected, 0);
  Leader_SetConfigStopCallback(handle, OnNotLeader);
  Leader_SetConfigChangeCallback(handle, OnNewLeader);
  Leader_SetConfigLeadingUntilCallback(handle, OnLeadingUntil);
  Leader_SetConfigLogLevel(handle, settings.verbose ? kVerboseLogLevel : kQuietLogLevel);

  const std::unique_ptr<char, FreeText> id(!settings.interfaceName.empty()
                                               ? Leader_GetIDFromIP(settings.interfaceName.c_str())
                                               : Leader_GetIDFromHostname());
  state_.SetOwnId(id ? id.get() : "");

  WaitSeconds(state_.OwnId(), "Wait before requesting leadership", settings.waitOnStartSec);
  const int result = Leader_Start(handle, id.get());
  started_ = result == 0;
  // An election that did not start would leave a process that never leads, and looks
  // healthy to whatever supervises it: it ends, as for the other set-up errors (the
  // component's line before says what failed).
  if (result == kSettingsRefused && !state_.OwnId().empty()) {
    LOG_CONSOLE(plog::error) << "Leader election settings refused (" << Quoted(durations[0]) << ", "
                             << Quoted(durations[1]) << ", " << Quoted(durations[2])
                             << "), can not continue.";
    return 255;
  }
  if (result != 0) {
    LOG_CONSOLE(plog::error) << "Leader election could not start, can not continue.";
    return 255;
  }
  return std::nullopt;
}

void ElectionSteps::WaitForLeadership(const std::shared_ptr<engine::AudioEngine> &engine,
                                      const engine::QuitFlag & /*quit*/) {
  state_.WaitForLeadership(engine != nullptr);
}

void ElectionSteps::UpdateHealth() { state_.UpdateAppHealth(); }

void ElectionSteps::Break() {
  Leader_Break(state_.ConfigHandle());
  state_.UpdateAppHealth();
}

void ElectionSteps::Stop() {
  Leader_Stop(state_.ConfigHandle());
  state_.UpdateAppHealth();
  // Leader_Stop does not wait. Ending now would leave the Lease held until it expires (a
  // whole lease duration without a leader) and let the election's last callback and log
  // lines run into the process's exit.
  if (started_ && !state_.AwaitElectionEnd(kElectionEndLimit)) {
    LOG_CONSOLE(plog::warning) << state_.OwnId()
                               << ": Kubernetes: leader election has not ended, quitting anyway";
  }
  WaitSeconds(state_.OwnId(), "Wait before quitting", waitOnQuitSec_);
}

} // namespace rtpproc
