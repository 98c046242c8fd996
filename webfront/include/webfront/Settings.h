#pragma once

#include "plog/Severity.h"

#include <cli/KeyValue.h>

#include <cstdint>
#include <string>

namespace webfront {

// The host name under which a deployment offers the processing service (its JSON port):
// a Kubernetes Service, a compose service or an /etc/hosts entry of that name.
inline constexpr const char *kDefaultProcessingAddress = "rtpproc";

// What main runs with: built-in defaults, then the environment, then the options.
struct Settings {
  std::uint32_t httpPort = 8080;
  std::uint32_t httpsPort = 8443;
  std::uint32_t processingPort = 5010;
  std::string processingAddress = kDefaultProcessingAddress;
  plog::Severity verbosity = plog::info;
  cli::KeyValueList parameters;
};

} // namespace webfront
