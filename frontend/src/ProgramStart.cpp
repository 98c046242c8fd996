/*
 * Sets up logging, loads settings through the caller's function, then applies verbosity, the JSON
 * port fallback, and the version and start-up lines.
 */
#include "frontend/ProgramStart.h"

#include "frontend/Version.h"
#include "plog/ApplyLogVerbosity.h"
#include "plog/Log.h"
#include "plog/ProgramLogging.h"

namespace frontend {

std::optional<int> StartProgram(const std::function<std::optional<int>()> &loadSettings,
                                SharedSettings &settings, const StartupMessages &messages) {
  // Loggers come first so that a warning written while settings load, such as a bad PROC_VERB,
  // already has somewhere to go.
  plog::SetUpProgramLogging();
  if (std::optional<int> status = loadSettings()) {
    return status;
  }
  plog::ApplyLogVerbosity(settings.verbosity);
  // Any port given keeps the fallback out: -w 8080 alone leaves jsonPort at 0.
  if (settings.jsonPort == 0 && settings.httpPort == 0 && settings.httpsPort == 0) {
    settings.jsonPort = kDefaultJsonPort;
  }
  LOG_CONSOLE(plog::info) << VersionLine();
  for (const std::string &message : messages) {
    LOG_CONSOLE(plog::verbose2) << message;
  }
  return std::nullopt;
}

} // namespace frontend
