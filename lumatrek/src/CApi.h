#pragma once

// The one guard every C entry point of the library runs its body in: whatever the C++ inside
// throws ends here as a log line and the entry point's failure value, never in the host.
#include <exception>
#include <utility>

namespace lumatrek::detail {

// Logs "what: reason" at ERROR; never throws (a failure to log is dropped).
void LogEntryFailure(const char *what, const char *reason) noexcept;

template <typename Result, typename Fn>
Result Guarded(const char *what, Result failure, Fn &&fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::exception &e) {
    LogEntryFailure(what, e.what());
  } catch (...) {
    LogEntryFailure(what, "unknown exception");
  }
  return failure;
}

template <typename Fn> void Guarded(const char *what, Fn &&fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception &e) {
    LogEntryFailure(what, e.what());
  } catch (...) {
    LogEntryFailure(what, "unknown exception");
  }
}

} // namespace lumatrek::detail
