#include "plog/PLOG_CustomLogger.h"

#include "kplog/plog.h"
#include "plog/Logger.h"
#include "plog/Record.h"

void PLOG_CustomLogger::write(const plog::Record &record) {
  // No filter of its own: logger 0's maximum has already been applied.
  if (const std::uint64_t held = handle()) {
    PLOG_CustomLog(held, record.getSeverity(), record.getMessage());
  }
}

extern "C" void SetCustomLogger(std::uint64_t handle) {
  try {
    static PLOG_CustomLogger appender;
    if (const std::uint64_t held = appender.handle()) {
      PLOG_CustomLog_Close(held);
      appender.setHandle(0);
    }
    if (handle == 0) {
      return;
    }
    appender.setHandle(handle);
    // Without logger 0 it starts at WARN, the maximum a console logger is created with.
    const plog::Logger<0> *console = plog::get<0>();
    plog::init<0>(console != nullptr ? console->getMaxSeverity() : plog::warning, &appender);
  } catch (...) {
  }
}
