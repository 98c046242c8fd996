/*
 * Sets the maximum of both loggers and of the library, then points the library's callback at
 * logger 0.
 */
#include "plog/ApplyLogVerbosity.h"

#include "plog/LibraryLog.h"
#include "plog/Logger.h"

#include <lumatrek.h>

namespace plog {

void ApplyLogVerbosity(Severity verbosity) {
  setMaxSeverity(verbosity);
  lumatrek_SetLogSeverity(verbosity);
  // Set before the callback is installed, since OnLibraryLog reads it without a lock.
  LibraryLogForwarder = ForwardLibraryLog;
  lumatrek_SetLoggerCallback(OnLibraryLog);
}

} // namespace plog
