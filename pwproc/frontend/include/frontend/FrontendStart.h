#pragma once

// The start-up that pwproc and jackproc share, on the main thread, from the first line of
// main to the instance factory:
//
//   const frontend::FrontendProgram program{...};
//   frontend::FrontendSettings settings;
//   engine::InstanceFactory factory;
//   if (std::optional<int> status = frontend::StartFrontend(argc, argv, program, settings,
//                                                           factory)) {
//     return *status;
//   }
//   plog::ReplayDrainThread drain;        // prints the real-time callback's lines
//   cli::InstallStopHandler(OnSignal);
//   ... the program's own client, run and shutdown; drain.stop() once the callbacks ended ...

#include "frontend/FrontendProgram.h"
#include "frontend/FrontendSettings.h"

#include "engine/InstanceFactory.h"
#include "engine/InstanceParams.h"

#include <optional>

namespace frontend {

// The record every processing instance of a front-end is created from: without rtpproc's own
// steps, so the chunk follows the factory's hint (the quantum, the period).
engine::InstanceParams MakeInstanceParams(const FrontendSettings &settings);

// In this order: the loggers (SetUpProgramLogging), the environment and the options, the
// verbosity to both loggers and the library with the library's log callback, the JSON port
// 5010 when no port is given, the version line (INFO) and the start-up texts (VERB2), the
// library's format checks (a failure is logged at ERROR), then the factory.
// Empty when main goes on, with settings and factory filled; otherwise the exit status: 0
// after the help or the version, 1 after an option error or a failed format check.
[[nodiscard]] std::optional<int> StartFrontend(int argc, char *argv[],
                                               const FrontendProgram &program,
                                               FrontendSettings &settings,
                                               engine::InstanceFactory &factory);

} // namespace frontend
