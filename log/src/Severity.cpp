/*
 * Returns a name for each severity by indexing a table whose slot 0 is "NONE".
 */
#include "plog/Severity.h"

namespace plog {

const char *severityToString(Severity severity) noexcept {
  static constexpr const char *names[] = {"NONE",  "FATAL", "ERROR", "WARN",  "INFO", "VERB",
                                          "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};
  // Also keeps the index inside the table.
  if (severity < fatal || severity > debug) {
    return names[none];
  }
  return names[severity];
}

} // namespace plog
