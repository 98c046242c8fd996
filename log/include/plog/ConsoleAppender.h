#pragma once

#include "plog/IAppender.h"
#include "plog/TxtFormatterMicro.h"
#include "plog/TxtFormatterMilli.h"

#include <mutex>
#include <ostream>

namespace plog {

// Writes each record as one formatted line to standard error (toStdErr, as every
// appender of the system) or standard output. Lines are formatted before the lock and
// written whole under it, so lines of different threads never interleave. Whether the
// stream is a terminal is asked once, at construction. Not for real-time threads.
template <class Formatter, bool toStdErr = true> class ConsoleAppender : public IAppender {
public:
  ConsoleAppender();
  void write(const Record &record) override;

protected:
  std::ostream &out_;
  std::mutex mutex_;
  const bool terminalFlag_;
};

extern template class ConsoleAppender<TxtFormatterMilli, true>;
extern template class ConsoleAppender<TxtFormatterMicro, true>;

} // namespace plog
