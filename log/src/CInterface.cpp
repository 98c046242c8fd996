/*
 * C entry points for foreign text: the log calls pass a pointer and a byte count to
 * logForeignText, aimed at logger 0 (console) or logger 1 (the replay ring), with a forced variant
 * that skips the maximum. Every call runs inside guarded, so a thrown exception only loses the
 * line. The remaining calls read the console maximum, set both loggers' maximum, or give logger 0
 * a coloured console appender.
 */
#include "plog/CInterface.h"

#include "TextLog.h"

#include "plog/ColorConsoleAppender.h"
#include "plog/Logger.h"

#include <string_view>

namespace {

using plog::detail::logForeignText;

// A null pointer or a length of zero or less gives an empty view, so ("negative", -4) still logs
// an empty line. The bytes need no terminating zero.
std::string_view bytesOf(const char *bytes, int length) noexcept {
  return bytes != nullptr && length > 0 ? std::string_view(bytes, static_cast<std::size_t>(length))
                                        : std::string_view();
}

// No exception crosses the C interface: a line that cannot be built is lost.
template <class Body> void guarded(Body &&body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// One static appender per Appender type, created on the first call. A later call re-initialises
// logger 0, replacing whatever appender it had.
template <class Appender> void initConsoleLogger(int maxSeverity) {
  static Appender appender;
  plog::init<0>(maxSeverity, &appender);
}

} // namespace

extern "C" {

int plog_getseverity(void) {
  const plog::Logger<0> *console = plog::get<0>();
  // Before logger 0 exists this reports none (0).
  return console != nullptr ? console->getMaxSeverity() : plog::none;
}

void plog_any(int severity, const char *bytes, int length) {
  guarded([&] { logForeignText<0>(severity, bytesOf(bytes, length)); });
}

void plog_any_forced(int severity, const char *bytes, int length) {
  guarded([&] { logForeignText<0>(severity, bytesOf(bytes, length), true); });
}

// Without StartReplayCapture there is no logger 1, and logForeignText drops the line.
void plog_rt_any(int severity, const char *bytes, int length) {
  guarded([&] { logForeignText<1>(severity, bytesOf(bytes, length)); });
}

void plog_rt_any_forced(int severity, const char *bytes, int length) {
  guarded([&] { logForeignText<1>(severity, bytesOf(bytes, length), true); });
}

void plog_setseverity(int severity) { plog::setMaxSeverity(severity); }

void InitConsoleLogger(int maxSeverity) {
  guarded([&] {
    initConsoleLogger<plog::ColorConsoleAppender<plog::TxtFormatterMilli, true>>(maxSeverity);
  });
}

void InitConsoleLoggerMicro(int maxSeverity) {
  guarded([&] {
    initConsoleLogger<plog::ColorConsoleAppender<plog::TxtFormatterMicro, true>>(maxSeverity);
  });
}

} // extern "C"
