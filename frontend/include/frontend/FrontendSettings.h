#pragma once

#include "frontend/SharedSettings.h"
#include "frontend/StartupMessages.h"

#include <string>

namespace frontend {

struct FrontendProgram;

// What the settings stage of a front-end fills from its defaults, the environment and the
// options: the shared settings and the client's own.
struct FrontendSettings : SharedSettings {
  std::string clientName;
  std::string session; // only programs with the session option set it
  StartupMessages startupMessages;
};

// The built-in defaults of the program (its default client name included).
FrontendSettings DefaultSettings(const FrontendProgram &program);

} // namespace frontend
