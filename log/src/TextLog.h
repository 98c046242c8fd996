#pragma once

#include "plog/Logger.h"
#include "plog/Record.h"

#include <string_view>

namespace plog::detail {

// One line from a foreign source (the processing library, the leadership component):
// DEBUG is never taken from them; forced lines skip the logger's maximum but still need
// the logger. The text ends at its first zero byte.
template <int instance>
void logForeignText(Severity severity, std::string_view text, bool forced = false) {
  if (severity == debug) {
    return;
  }
  Logger<instance> *logger = get<instance>();
  if (logger == nullptr || (!forced && !logger->checkSeverity(severity))) {
    return;
  }
  Record record(severity, "", 0, "", nullptr);
  record << text.substr(0, text.find('\0'));
  logger->writeUnfiltered(record);
}

} // namespace plog::detail
