/*
 * Forwards the levelled log's messages to the plog severities, shifting informational verbosity by
 * a fixed level.
 */
#include "logger.h"

#include <kplog/plog.h>

#include <algorithm>

namespace kubeleader {

void KLogToPLog::Info(int verbosity, std::string_view message, const klog::KeyValues &) {
  const long severity = std::min<long>(long{verbosity} + int{level_}, int{kplog::Verbose5});
  kplog::Level(static_cast<int>(severity), "%s", message);
}

void KLogToPLog::Error(std::string_view, std::string_view message, const klog::KeyValues &) {
  kplog::Level(kplog::Error, "%s", message);
}

std::shared_ptr<klog::LogSink> KLogToPLog::WithName(std::string_view) {
  // The name is dropped, and the new sink keeps the level.
  return std::make_shared<KLogToPLog>(level_);
}

void SetupKLog(kplog::Severity level) {
  klog::SetLogger(std::make_shared<KLogToPLog>(level));
  // Verbosity v lands at severity v + level, so this threshold admits only messages that stay
  // within Verbose5.
  const long threshold = long{int{kplog::Verbose5}} - int{level};
  if (threshold > 0) {
    klog::SetVerbosity(static_cast<int>(threshold));
  }
}

} // namespace kubeleader
