#pragma once

#include "frontend/FrontendProgram.h"
#include "frontend/FrontendSettings.h"

#include <ostream>

namespace frontend {

// The usage text with the settings in force now (31 lines, one more with the session
// option). procVerb is the raw PROC_VERB text, or null when it is not set.
void PrintHelp(std::ostream &out, const char *invocationName, const FrontendProgram &program,
               const FrontendSettings &settings, const char *procVerb);

} // namespace frontend
