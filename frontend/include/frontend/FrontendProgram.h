#pragma once

#include <optional>
#include <string>

namespace frontend {

// What sets one audio front-end (pwproc, jackproc) apart in the start-up they share: the
// default client name, the help line of the name option, and the session option that only
// some have. Everything else (environment, options, errors, help, format checks, start-up
// lines, the instance factory) is the same for all of them.
struct FrontendProgram {
  // Client name when the name option (-C) is not given; the help shows it until -C changes it.
  std::string defaultClientName;
  // Help line of -C up to the current client name, which follows with ")".
  std::string nameHelp;
  // With a value, the program has the session option (-S, --session) and this is its help
  // line, right after the name line. Without, there is no -S.
  std::optional<std::string> sessionHelp;
};

} // namespace frontend
