#include "plog/LibraryLog.h"

#include "TextLog.h"

namespace plog {

std::function<void(int, const std::string &)> LibraryLogForwarder;

void ForwardLibraryLog(int severity, const std::string &text) {
  detail::logForeignText<0>(severity, text);
}

void OnLibraryLog(int severity, const char *text) noexcept {
  try {
    const std::string copy(text != nullptr ? text : "");
    if (LibraryLogForwarder) {
      LibraryLogForwarder(severity, copy);
    }
  } catch (...) {
    // Nothing may unwind into the library; the line is lost.
  }
}

} // namespace plog
