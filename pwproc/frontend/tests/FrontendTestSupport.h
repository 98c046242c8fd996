/*
 * Two FrontendProgram fixtures shaped like pwproc and jackproc, plus short names for the argument,
 * fake-environment and log-capture helpers.
 */
#pragma once

#include "frontend/FrontendProgram.h"

#include "testsupport/LogCapture.h"
#include <testsupport/CommandLineArgs.h>

#include <string>
#include <vector>

namespace frontendtest {

// Front-ends as the two programs describe themselves.
inline const frontend::FrontendProgram kPipeWireLike{
    "TARNIX LUMATREK.ZT", "  -C, --name=pw_name            PipeWire client name (current:", {}};
// The only fixture with a session text, so it gets the session option and the 32-line help.
inline const frontend::FrontendProgram kJackLike{
    "lumatrek", "  -C, --name=jack_name          JACK client name (current:",
    "  -S, --session=jack_session    JACK session name"};

using testsupport::Arguments;
using testsupport::FakeEnvironment;

using testsupport::LogCapture;

} // namespace frontendtest
