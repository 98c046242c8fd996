/*
 * Writes formatted records to standard error or output, one whole line per mutex hold. The colour
 * variant wraps each line in an escape sequence chosen by severity, but only when the stream was a
 * terminal at construction.
 */
#include "plog/ConsoleAppender.h"
#include "plog/ColorConsoleAppender.h"

#include <iostream>
#include <unistd.h>

namespace plog {
namespace {

// Gives an escape sequence for each severity from fatal to debug. Any other value gets nullptr,
// and the line is printed without colour.
const char *colourOf(Severity severity) noexcept {
  switch (severity) {
  case fatal:
    return "\033[97m\033[41m";
  case error:
    return "\033[91m";
  case warning:
    return "\033[93m";
  case info:
    return "\033[97m";
  case verbose:
    return "\033[96m";
  case verbose2:
    return "\033[95m";
  case verbose3:
    return "\033[36m";
  case verbose4:
    return "\033[35m";
  case verbose5:
    return "\033[94m";
  case debug:
    return "\033[90m";
  default:
    return nullptr;
  }
}

// Follows the line end: resets the attributes, then erases to the end of the line so a
// background colour does not bleed into the next one.
constexpr const char *reset = "\033[0m\033[0K";

} // namespace

template <class Formatter, bool toStdErr>
ConsoleAppender<Formatter, toStdErr>::ConsoleAppender()
    : out_(toStdErr ? std::cerr : std::cout),
      terminalFlag_(::isatty(toStdErr ? STDERR_FILENO : STDOUT_FILENO) != 0) {}

template <class Formatter, bool toStdErr>
void ConsoleAppender<Formatter, toStdErr>::write(const Record &record) {
  // The line is formatted before the lock is taken, so threads wait only for the stream write, not
  // for each other's formatting.
  const std::string line = Formatter::format(record);
  const std::lock_guard lock(mutex_);
  out_ << line;
  out_.flush();
}

template <class Formatter, bool toStdErr>
void ColorConsoleAppender<Formatter, toStdErr>::write(const Record &record) {
  const std::string line = Formatter::format(record);
  const std::lock_guard lock(this->mutex_);
  if (this->terminalFlag_) {
    if (const char *colour = colourOf(record.getSeverity())) {
      this->out_ << colour;
    }
  }
  this->out_ << line;
  this->out_.flush();
  // The reset follows on a terminal even for severities that wrote no colour.
  if (this->terminalFlag_) {
    this->out_ << reset;
  }
}

// The four combinations instantiated here are all standard-error appenders.
template class ConsoleAppender<TxtFormatterMilli, true>;
template class ConsoleAppender<TxtFormatterMicro, true>;
template class ColorConsoleAppender<TxtFormatterMilli, true>;
template class ColorConsoleAppender<TxtFormatterMicro, true>;

} // namespace plog
