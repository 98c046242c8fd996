#include "plog/ProgramLogging.h"

#include "plog/ColorConsoleAppender.h"
#include "plog/LibraryLog.h"
#include "plog/Logger.h"
#include "plog/ReplayRing.h"

#include "lumatrek.h"

namespace plog {

void SetUpConsoleLogging(Severity maxSeverity) {
  // Outlives logger 0, which is created after it and so destroyed before it at exit.
  static ColorConsoleAppender<TxtFormatterMilli, true> appender;
  init<0>(maxSeverity, &appender);
}

void SetUpProgramLogging() {
  SetUpConsoleLogging(warning);
  StartReplayCapture();
  setMaxSeverity(info);
}

void ApplyLogVerbosity(Severity verbosity) {
  setMaxSeverity(verbosity);
  lumatrek_SetLogSeverity(verbosity);
  LibraryLogForwarder = ForwardLibraryLog;
  lumatrek_SetLoggerCallback(OnLibraryLog);
}

} // namespace plog
