#pragma once

#include "plog/ConsoleAppender.h"

namespace plog {

// A ConsoleAppender that, on a terminal, wraps each line in its severity's ANSI colour
// and a reset. Off a terminal it writes no escape character at all.
template <class Formatter, bool toStdErr = true>
class ColorConsoleAppender : public ConsoleAppender<Formatter, toStdErr> {
public:
  void write(const Record &record) override;
};

extern template class ColorConsoleAppender<TxtFormatterMilli, true>;
extern template class ColorConsoleAppender<TxtFormatterMicro, true>;

} // namespace plog
