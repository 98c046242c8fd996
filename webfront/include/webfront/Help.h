#pragma once

#include "webfront/Settings.h"

#include <ostream>
#include <string>

namespace webfront {

// "TARNIX LUMATREK.ZT Version " and the library's version: the -V output and the help's first
// line.
std::string VersionLine();

// The -h text with the values in force now. procVerb is the raw PROC_VERB text, null when
// the variable is not set.
void PrintHelp(std::ostream &out, const char *invocationName, const Settings &settings,
               const char *procVerb);

} // namespace webfront
