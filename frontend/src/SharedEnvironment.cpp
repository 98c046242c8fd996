/*
 * Fills the shared settings from an environment lookup: the state directory, three ports and the
 * verbosity, each only when its variable is present. Each port or verbosity value that is taken
 * also adds a start-up text with its raw value, so the texts keep the order proc port, http port,
 * https port, verbosity.
 */
#include "frontend/SharedEnvironment.h"

#include "plog/Log.h"

#include <cli/Numbers.h>
#include <cli/Verbosity.h>

#include <string>

namespace frontend {
namespace {

plog::Severity VerbosityFromEnvironment(const char *text) {
  if (const std::optional<int> verbosity = cli::VerbosityFromText(text)) {
    return *verbosity;
  }
  // The text is not understood, so the warning goes out on the console logger and info is kept.
  LOG_CONSOLE(plog::warning) << "ENV PROC_VERB unknown " << text;
  return plog::info;
}

// An environment number cut to the field's width, with its start-up text.
template <class T>
void ReadPort(const cli::EnvLookup &env, const char *name, const char *label, T &field,
              StartupMessages &messages) {
  if (const char *text = cli::NonEmptyVariable(env, name)) {
    // The message keeps the raw text, not the stored number: in the tests "70000" is stored as
    // 4464 and "8080x" as 8080.
    field = cli::EnvironmentNumber<T>(text);
    messages.push_back(std::string(label) + text);
  }
}

} // namespace

void ReadSharedEnvironment(SharedSettings &settings, StartupMessages &messages,
                           const cli::EnvLookup &env) {
  // STATE_DIR is read directly, unlike the variables below, so an empty value is still taken and
  // gives an empty storage path.
  if (const char *dir = env("STATE_DIR")) {
    settings.storePath = dir;
  }
  ReadPort(env, "PROC_PORT", "ENV proc port ", settings.jsonPort, messages);
  ReadPort(env, "HTTP_PORT", "ENV http port ", settings.httpPort, messages);
  ReadPort(env, "HTTPS_PORT", "ENV https port ", settings.httpsPort, messages);
  if (const char *verb = cli::NonEmptyVariable(env, "PROC_VERB")) {
    settings.verbosity = VerbosityFromEnvironment(verb);
    // Also for a text that was not understood.
    messages.push_back(std::string("ENV PROC_VERB ") + verb);
  }
}

} // namespace frontend
