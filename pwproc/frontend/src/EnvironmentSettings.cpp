/*
 * Fills FrontendSettings from the defaults and from the environment, read through the lookup in
 * io.env so that tests can supply their own variables. Each number read, and any non-empty
 * PROC_VERB, recognised or not, adds a text to startupMessages for StartFrontend to log once the
 * final level is known.
 */
#include "frontend/CommandLine.h"

#include "plog/Log.h"

#include <cli/Numbers.h>
#include <cli/Verbosity.h>

#include <string>

namespace frontend {
namespace {

plog::Severity VerbosityFromText(const char *text) {
  if (const std::optional<int> verbosity = cli::VerbosityFromText(text)) {
    return *verbosity;
  }
  // Unlike the other texts, this one is warned at once; the level falls back to info.
  LOG_CONSOLE(plog::warning) << "ENV PROC_VERB unknown " << text;
  return plog::info;
}

// An environment number cut to the field's width, with its start-up text.
template <class T>
void ReadNumber(const cli::EnvLookup &env, const char *name, const char *label, T &field,
                std::vector<std::string> &messages) {
  // Unset and empty variables are both skipped, unlike STATE_DIR. The label plus the raw text,
  // such as "ENV proc port 6000", is kept.
  if (const char *text = cli::NonEmptyVariable(env, name)) {
    field = cli::EnvironmentNumber<T>(text);
    messages.push_back(std::string(label) + text);
  }
}

} // namespace

FrontendSettings DefaultSettings(const FrontendProgram &program) {
  FrontendSettings settings;
  settings.clientName = program.defaultClientName;
  return settings;
}

void ReadEnvironment(FrontendSettings &settings, const cli::SettingsIo &io) {
  const cli::EnvLookup &env = io.env;
  std::vector<std::string> &messages = settings.startupMessages;
  // STATE_DIR counts even when empty.
  if (const char *dir = env("STATE_DIR")) {
    settings.storePath = dir;
  }
  ReadNumber(env, "PROC_PORT", "ENV proc port ", settings.jsonPort, messages);
  ReadNumber(env, "HTTP_PORT", "ENV http port ", settings.httpPort, messages);
  ReadNumber(env, "HTTPS_PORT", "ENV https port ", settings.httpsPort, messages);
  if (const char *verb = cli::NonEmptyVariable(env, "PROC_VERB")) {
    settings.verbosity = VerbosityFromText(verb);
    messages.push_back(std::string("ENV PROC_VERB ") + verb);
  }
}

} // namespace frontend
