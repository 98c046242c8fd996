#pragma once

// Log statements. PLOG_(N, severity) << a << b; looks up logger N and, when it is absent or
// filters the severity, evaluates nothing at all. Otherwise a Record is built, filled and
// written to logger N when the statement ends.
//   LOG_CONSOLE(severity): logger 0, for ordinary threads.
//   LOG_RT(severity):      logger 1, for real-time threads (never blocks; see ReplayRing.h).
//
// Threads: any thread may log. The loggers' maxima and appender lists are set on the main
// thread before other threads log, and read without a lock. Logger 0's console appender
// serialises whole lines under its mutex; logger 1 only copies into the lock-free replay
// ring, which an ordinary thread drains into logger 0 (ReplayDrainThread). Each thread
// keeps its own message streams for its records (Record.h).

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
      try {
        logger->write(record_);
      } catch (...) {
        // A line that cannot be written (out of memory) must not end the process.
      }
    }
  }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  Record &record() { return record_; }

private:
  Record record_;
};

} // namespace plog::detail

#define PLOG_(instance, severity)                                                                  \
  if (!::plog::detail::enabled<instance>(severity)) {                                              \
  } else                                                                                           \
    ::plog::detail::Statement<instance>((severity), __LINE__).record()

#define LOG_CONSOLE(severity) PLOG_(0, severity)
#define LOG_RT(severity) PLOG_(1, severity)
