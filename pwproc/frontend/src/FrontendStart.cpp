/*
 * Runs the start-up shared by the front-ends: loggers, settings, log level, the port fallback, the
 * version and start-up lines, the library format check, and finally the instance factory built
 * from the settings. An exit status from the options or the check returns before the factory is
 * assigned.
 */
#include "frontend/FrontendStart.h"

#include "frontend/CommandLine.h"
#include "frontend/Help.h"
#include "frontend/LibraryFormat.h"
#include "plog/ApplyLogVerbosity.h"
#include "plog/Log.h"
#include "plog/ProgramLogging.h"

#include <stdexcept>

namespace frontend {
namespace {

// The control port a front-end offers when it is given no port at all.
constexpr std::uint16_t kDefaultJsonPort = 5010;

} // namespace

engine::InstanceParams MakeInstanceParams(const FrontendSettings &s) {
  engine::InstanceParams params;
  params.stateFilename = s.stateFilename;
  params.stateOnAir = s.stateOnAir;
  params.storageReadOnly = s.storageReadOnly;
  params.stateReadOnly = s.stateReadOnly;
  params.parameters = s.parameters;
  params.metadata = s.metadata;
  params.storePath = s.storePath;
  params.jsonPort = s.jsonPort;
  params.httpPort = s.httpPort;
  params.httpsPort = s.httpsPort;
  return params;
}

std::optional<int> StartFrontend(int argc, char *argv[], const FrontendProgram &program,
                                 FrontendSettings &settings, engine::InstanceFactory &factory) {
  plog::SetUpProgramLogging();
  if (std::optional<int> status = LoadSettings(argc, argv, program, settings)) {
    return status;
  }
  // The level is applied before any start-up line is logged, so the VERB2 texts collected while
  // reading the environment are filtered by the final level.
  plog::ApplyLogVerbosity(settings.verbosity);
  // The fallback applies only when all three ports are 0; giving only -w 8080 leaves the JSON port
  // at 0.
  if (settings.jsonPort == 0 && settings.httpPort == 0 && settings.httpsPort == 0) {
    settings.jsonPort = kDefaultJsonPort;
  }
  LOG_CONSOLE(plog::info) << VersionLine();
  for (const std::string &message : settings.startupMessages) {
    LOG_CONSOLE(plog::verbose2) << message;
  }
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
