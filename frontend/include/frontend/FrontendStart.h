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

#include <optional>

namespace frontend {

// The start every program shares (StartProgram: loggers, environment and options, verbosity,
// JSON port default, version line and start-up texts), then the library's format checks (a
// failure is logged at ERROR), then the factory over MakeInstanceParams.
// Empty when main goes on, with settings and factory filled; otherwise the exit status: 0
// after the help or the version, 1 after an option error or a failed format check.
[[nodiscard]] std::optional<int> StartFrontend(int argc, char *argv[],
                                               const FrontendProgram &program,
                                               FrontendSettings &settings,
                                               engine::InstanceFactory &factory);

} // namespace frontend
