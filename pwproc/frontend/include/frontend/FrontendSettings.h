#pragma once

#include "plog/Severity.h"

#include <cli/KeyValue.h>

#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

struct FrontendProgram;

// What the settings stage of a front-end fills from its defaults, the environment and the
// options.
struct FrontendSettings {
  std::string storePath = "/usr/share/tarnix/lumatrek";
  std::uint16_t jsonPort = 0; // 5010 once the stage is over, when no port at all was given
  std::int32_t httpPort = 0;
  std::int32_t httpsPort = 0;
  plog::Severity verbosity = plog::info;
  std::string stateFilename;
  std::string stateOnAir;
  bool storageReadOnly = false;
  bool stateReadOnly = false;
  cli::KeyValueList parameters;
  cli::KeyValueList metadata;
  std::string clientName;
  std::string session; // only programs with the session option set it
  // Texts collected while the environment is read; logged at VERB2 after the version line.
  std::vector<std::string> startupMessages;
};

// The built-in defaults of the program (its default client name included).
FrontendSettings DefaultSettings(const FrontendProgram &program);

} // namespace frontend
