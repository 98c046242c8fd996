#pragma once

#include <cstdint>
#include <string>

namespace rtpproc {

// Leader-election settings, from the environment only. The duration texts carry their
// defaults from the start so that the help can show them.
struct ElectionSettings {
  std::string leaseName; // empty: election off
  std::string leaseNamespace;
  std::string interfaceName; // empty: identity from the host name
  std::string leaseDuration = "3s";
  std::string renewDeadline = "2s";
  std::string retryPeriod = "1s";
  bool waitForCreate = false;
  bool verbose = false;
  std::int32_t waitOnStartSec = 0;
  std::int32_t waitOnQuitSec = 0;
};

} // namespace rtpproc
