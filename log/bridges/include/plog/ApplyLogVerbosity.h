#pragma once

#include "plog/Severity.h"

namespace plog {

// The chosen verbosity to both loggers and to the processing library, then the library's log
// callback into logger 0 (OnLibraryLog with ForwardLibraryLog). On the main thread, after
// SetUpProgramLogging and the options.
void ApplyLogVerbosity(Severity verbosity);

} // namespace plog
