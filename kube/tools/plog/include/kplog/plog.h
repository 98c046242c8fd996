#pragma once

// Logging module of the leadership component. Its lines go into the programs' console
// log through the logging component's C entry points (plog_getseverity, plog_any), so
// the component stays a separate unit behind a flat interface. Safe on any thread.

#include "kplog/severity.h"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace kplog {

// Receives the console log once the logging component routes it here (SetCustomLogger).
class CustomLogger {
public:
  virtual ~CustomLogger() = default;
  virtual void Log(Severity severity, std::string message) = 0;
};

// Registers logger under a new handle (never 0) for PLOG_CustomLog.
std::uint64_t RegisterCustomLogger(std::shared_ptr<CustomLogger> logger);

namespace detail {

bool Enabled(Severity severity) noexcept;
void Write(Severity severity, std::string_view message) noexcept;
// %s, %v and %d insert the next argument's text, %% a "%"; a verb without an argument
// gives "%!v(MISSING)". Any other "%x" is copied as it stands.
std::string Format(std::string_view format, const std::string *args, std::size_t count);

// The default text form of a value: texts as they are, numbers in decimal, errors and
// exceptions as their message, anything else through its stream operator.
template <class T> std::string ToText(const T &value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<std::remove_cv_t<T>, const char *> ||
                       std::is_same_v<std::remove_cv_t<T>, char *>) {
    return value != nullptr ? std::string(value) : std::string("<nil>");
  } else if constexpr (std::is_convertible_v<const T &, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(value);
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_string(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_same_v<U, std::error_code> ||
                       std::is_same_v<U, std::error_condition>) {
    return value.message();
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return value.what();
  } else {
    std::ostringstream text;
    text << value;
    return text.str();
  }
}

} // namespace detail

// printf-style line into the console log. Above logger 0's maximum nothing is formatted:
// the arguments are not even converted.
template <class... Args>
void Level(Severity severity, std::string_view format, const Args &...args) noexcept {
  if (!detail::Enabled(severity)) {
    return;
  }
  try {
    const std::array<std::string, sizeof...(Args)> texts{detail::ToText(args)...};
    detail::Write(severity, detail::Format(format, texts.data(), texts.size()));
  } catch (...) {
    // A line that cannot be formatted is lost; logging never throws.
  }
}

} // namespace kplog

// Exported with C linkage for the logging component's PLOG_CustomLogger (log/bridges). They
// never throw; an unknown handle is ignored.
extern "C" {
// Hands the message to the CustomLogger registered under handle.
void PLOG_CustomLog(std::uint64_t handle, int severity, const char *message);
// Removes the handle from the registry.
void PLOG_CustomLog_Close(std::uint64_t handle);
}
