#pragma once

#include "frontend/FrontendProgram.h"
#include "frontend/FrontendSettings.h"

#include <ostream>
#include <string>

namespace frontend {

// "TARNIX LUMATREK.ZT Version " and the library's version, without a line end.
std::string VersionLine();

// The usage text with the settings in force now (31 lines, one more with the session
// option). procVerb is the raw PROC_VERB text, or null when it is not set.
void PrintHelp(std::ostream &out, const char *invocationName, const FrontendProgram &program,
               const FrontendSettings &settings, const char *procVerb);

} // namespace frontend
