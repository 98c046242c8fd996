/*
 * Runs the shared program start with the front-end's LoadSettings, then checks the library's fixed
 * format. Only when both pass does it build the instance factory from the shared part of the
 * settings.
 */
#include "frontend/FrontendStart.h"

#include "frontend/FrontendCommandLine.h"
#include "frontend/LibraryFormat.h"
#include "frontend/ProgramStart.h"
#include "frontend/SharedInstanceParams.h"
#include "plog/Log.h"

#include <stdexcept>

namespace frontend {

std::optional<int> StartFrontend(int argc, char *argv[], const FrontendProgram &program,
                                 FrontendSettings &settings, engine::InstanceFactory &factory) {
  if (std::optional<int> status =
          StartProgram([&] { return LoadSettings(argc, argv, program, settings); }, settings,
                       settings.startupMessages)) {
    return status;
  }
  // Logging and verbosity are set up by now, so a failed check reaches the console at ERROR.
  try {
    CheckLibraryFormat(ReadLibraryFormat());
  } catch (const std::runtime_error &failed) {
    LOG_CONSOLE(plog::error) << failed.what();
    return 1;
  }
  factory = engine::MakeInstanceFactory(MakeInstanceParams(settings));
  return std::nullopt;
}

} // namespace frontend
