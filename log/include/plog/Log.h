#pragma once

// Log statements. PLOG_(N, severity) << a << b; looks up logger N and, when it is absent or
// filters the severity, evaluates nothing at all. Otherwise a Record is built, filled and
// written to logger N when the statement ends.
//   LOG_CONSOLE(severity): logger 0, for ordinary threads.
//   LOG_RT(severity):      logger 1, for real-time threads (never blocks; see ReplayRing.h).

#include "plog/Logger.h"
#include "plog/Record.h"
#include "plog/Severity.h"

namespace plog::detail {

template <int instance> inline bool enabled(Severity severity) noexcept {
  const Logger<instance> *logger = get<instance>();
  return logger != nullptr && logger->checkSeverity(severity);
}

template <int instance> class Statement {
public:
  Statement(Severity severity, unsigned line) : record_(severity, "", line, "", nullptr) {}
  ~Statement() {
    if (Logger<instance> *logger = get<instance>()) {
      logger->write(record_);
    }
  }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  Record &record() { return record_; }

private:
  Record record_;
};

} // namespace plog::detail

#define PLOG_(instance, severity)                                                              \
  if (!::plog::detail::enabled<instance>(severity)) {                                          \
  } else                                                                                       \
    ::plog::detail::Statement<instance>((severity), __LINE__).record()

#define LOG_CONSOLE(severity) PLOG_(0, severity)
#define LOG_RT(severity) PLOG_(1, severity)
