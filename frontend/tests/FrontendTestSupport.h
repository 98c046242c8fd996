/*
 * Describes the two front-ends under test and wraps their settings stage for the tests. Load hands
 * the program, an environment map and arguments to the shared stage runner, which returns the
 * status, settings and captured streams and log.
 */
#pragma once

#include "frontend/FrontendCommandLine.h"
#include "frontend/FrontendProgram.h"

#include "testsupport/SettingsStage.h"

#include <map>
#include <string>
#include <vector>

namespace frontendtest {

// Front-ends as the two programs describe themselves.
inline const frontend::FrontendProgram kPipeWireLike{
    "TARNIX LUMATREK.ZT", "  -C, --name=pw_name            PipeWire client name (current:", {}};
// Only this program has a session help line; the PipeWire-like one leaves it empty, which keeps S
// out of its options.
inline const frontend::FrontendProgram kJackLike{
    "lumatrek", "  -C, --name=jack_name          JACK client name (current:",
    "  -S, --session=jack_session    JACK session name"};

using StageRun = testsupport::StageRun<frontend::FrontendSettings>;

// The program's settings stage, invoked as "proc".
inline StageRun Load(const frontend::FrontendProgram &program,
                     const std::map<std::string, std::string> &env,
                     const std::vector<std::string> &args) {
  // The lambda captures the program by reference, so the program must outlive the call. Both
  // programs here are inline constants.
  return testsupport::RunSettingsStage<frontend::FrontendSettings, cli::SettingsIo>(
      "proc", env, args,
      [&program](int argc, char **argv, frontend::FrontendSettings &settings,
                 const cli::SettingsIo &io) {
        return frontend::LoadSettings(argc, argv, program, settings, io);
      });
}

} // namespace frontendtest
