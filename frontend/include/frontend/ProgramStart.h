#pragma once

// The start-up every audio program begins with, on the main thread from the first line of
// main (after what must come before any logging):
//
//   Settings settings;                      // derives from frontend::SharedSettings
//   if (std::optional<int> status = frontend::StartProgram(
//           [&] { return LoadSettings(argc, argv, settings); }, settings, messages)) {
//     return *status;
//   }
//   ... the program's own checks, its instance factory, its run ...

#include "frontend/SharedSettings.h"
#include "frontend/StartupMessages.h"

#include <functional>
#include <optional>

namespace frontend {

// In this order: the loggers (console at INFO, replay capture); loadSettings (the program's
// environment and options); the verbosity to both loggers and to the library, with the
// library's log callback; the JSON port kDefaultJsonPort when no JSON, HTTP or HTTPS port is
// given; the version line at INFO and the start-up texts, in order, at VERB2. Empty when main
// goes on; otherwise the exit status loadSettings gave (help, version, an error).
[[nodiscard]] std::optional<int>
StartProgram(const std::function<std::optional<int>()> &loadSettings, SharedSettings &settings,
             const StartupMessages &messages);

} // namespace frontend
