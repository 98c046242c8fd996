#include "plog/ProgramLogging.h"

#include "plog/ColorConsoleAppender.h"
#include "plog/Logger.h"
#include "plog/ReplayRing.h"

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

} // namespace plog
