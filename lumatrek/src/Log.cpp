// The library's log: one callback and one level for the whole process, read without a lock
// because library threads log at any time while the host may still be installing them.
#include "CApi.h"
#include "Internal.h"
#include "Severity.h"

#include <atomic>

namespace {
std::atomic<LoggerCallback> gCallback{nullptr};
std::atomic<int> gMaxSeverity{lumatrek::detail::kInfo};
} // namespace

namespace lumatrek::detail {

void LogEntryFailure(const char *what, const char *reason) noexcept {
  try {
    LogLine(kError, std::string(what) + ": " + reason);
  } catch (...) {
  }
}

void LogLine(int severity, const std::string &text) {
  const LoggerCallback callback = gCallback.load(std::memory_order_acquire);
  if (callback == nullptr || severity <= kNone ||
      severity > gMaxSeverity.load(std::memory_order_relaxed)) {
    return;
  }
  callback(severity, text.c_str());
}

} // namespace lumatrek::detail

using lumatrek::detail::Guarded;

extern "C" {

const char *lumatrek_GetVersion(void) { return "1.0.0-standin"; }

void lumatrek_SetLogSeverity(Severity severity) {
  Guarded("lumatrek_SetLogSeverity",
          [&] { gMaxSeverity.store(severity, std::memory_order_relaxed); });
}

void lumatrek_SetLoggerCallback(LoggerCallback callback) {
  Guarded("lumatrek_SetLoggerCallback",
          [&] { gCallback.store(callback, std::memory_order_release); });
}
}
