#pragma once

// Bridge from the processing library's log callback into logger 0. The library may call
// OnLibraryLog on any of its threads, several at once.

#include <functional>
#include <string>

namespace plog {

// Set once by the program before the callback is installed, read without a lock after.
extern std::function<void(int severity, const std::string &text)> LibraryLogForwarder;

// The forwarder the programs install: DEBUG is dropped whatever the maximum; otherwise
// the line goes to logger 0's appenders when logger 0 lets its severity pass.
void ForwardLibraryLog(int severity, const std::string &text);

// The callback handed to lumatrek_SetLoggerCallback. A null text logs an empty line; an
// empty forwarder drops the line. Never throws into the library.
void OnLibraryLog(int severity, const char *text) noexcept;

} // namespace plog
