/*
 * init builds each instance's logger once as a function static, replaces its appenders and then
 * publishes it. setMaxSeverity changes whichever of the two loggers exist.
 */
#include "plog/Logger.h"

namespace plog {

template <int instance> Logger<instance> &init(Severity maxSeverity, IAppender *appender) {
  // Constructed once, destroyed at exit; its destructor clears the instance pointer.
  static Logger<instance> logger(maxSeverity);
  logger.clearAppenders();
  logger.addAppender(appender);
  // The pointer is stored after the appender is in place, with release ordering.
  detail::loggerInstance<instance>.store(&logger, std::memory_order_release);
  return logger;
}

template Logger<0> &init<0>(Severity, IAppender *);
template Logger<1> &init<1>(Severity, IAppender *);

void setMaxSeverity(Severity severity) noexcept {
  if (Logger<0> *console = get<0>()) {
    console->setMaxSeverity(severity);
  }
  if (Logger<1> *realtime = get<1>()) {
    realtime->setMaxSeverity(severity);
  }
}

} // namespace plog
