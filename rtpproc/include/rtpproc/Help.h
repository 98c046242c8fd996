#pragma once

#include "rtpproc/ProgramSettings.h"

#include <ostream>

namespace rtpproc {

// Name of a sample format as the library gives it; empty for a code it does not know.
const char *SampleFormatName(int format);

// The usage text with the settings in force now. procVerb is the raw PROC_VERB text, or
// null when it is not set.
void PrintHelp(std::ostream &out, const char *invocationName, const ProgramSettings &settings,
               const char *procVerb);

} // namespace rtpproc
