/*
 * Implements the leadership component's side of the bridge. A process-wide registry maps handles
 * to CustomLoggers: RegisterCustomLogger adds one under the mutex, PLOG_CustomLog looks one up and
 * calls it outside the lock, and PLOG_CustomLog_Close removes it. The detail helpers check logger
 * 0's maximum through plog_getseverity and write through plog_any, and Format expands verbs
 * against texts that Level has already converted.
 */
#include "kplog/plog.h"

#include "plog/CInterface.h"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>

namespace kplog {
namespace {

// One mutex guards both the map and lastHandle.
struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<CustomLogger>> loggers;
  std::uint64_t lastHandle = 0;
};

// A function-local static, so the registry exists on first use whatever the order of static
// initialisation.
Registry &registry() {
  static Registry instance;
  return instance;
}

// Copies the shared_ptr under the lock, so the logger stays alive while it runs even if its handle
// is closed meanwhile; an unknown handle gives null.
std::shared_ptr<CustomLogger> find(std::uint64_t handle) {
  Registry &r = registry();
  const std::lock_guard lock(r.mutex);
  const auto it = r.loggers.find(handle);
  return it != r.loggers.end() ? it->second : nullptr;
}

} // namespace

std::uint64_t RegisterCustomLogger(std::shared_ptr<CustomLogger> logger) {
  Registry &r = registry();
  const std::lock_guard lock(r.mutex);
  // Pre-increment from 0 makes the first handle 1, so 0 never names a logger, and a closed handle
  // is never handed out again.
  const std::uint64_t handle = ++r.lastHandle;
  r.loggers.emplace(handle, std::move(logger));
  return handle;
}

namespace detail {

// A smaller value is more severe, so a severity passes when it is at most the maximum; with no
// logger 0 the maximum is 0 and only severity 0 passes.
bool Enabled(Severity severity) noexcept { return severity <= plog_getseverity(); }

void Write(Severity severity, std::string_view message) noexcept {
  // plog_any takes an int length, so a longer message is cut to INT_MAX bytes instead of wrapping
  // to a negative length.
  const auto length = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
  plog_any(severity, message.data(), length);
}

std::string Format(std::string_view format, const std::string *args, std::size_t count) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' as the last character has no verb and is copied as is, so "trailing %" stays
    // unchanged.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    // Pre-increment consumes the verb, so the loop's own increment moves past it.
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'v' || verb == 'd') {
      if (next < count) {
        // Arguments are used in order and extra ones are ignored; "%s and %v" with one argument
        // "one" gives "one and %!v(MISSING)".
        out += args[next++];
      } else {
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
    } else {
      out += '%';
      out += verb;
    }
  }
  return out;
}

} // namespace detail
} // namespace kplog

extern "C" void PLOG_CustomLog(std::uint64_t handle, int severity, const char *message) {
  try {
    // The lock is not held while the logger runs: it may log in turn.
    if (const std::shared_ptr<kplog::CustomLogger> logger = kplog::find(handle)) {
      // A null message becomes an empty string; exceptions from the logger are swallowed so
      // nothing crosses the C boundary.
      logger->Log(severity, message != nullptr ? message : "");
    }
  } catch (...) {
  }
}

extern "C" void PLOG_CustomLog_Close(std::uint64_t handle) {
  try {
    kplog::Registry &r = kplog::registry();
    const std::lock_guard lock(r.mutex);
    // Erasing an unknown handle does nothing.
    r.loggers.erase(handle);
  } catch (...) {
  }
}
