/*
 * Interface through which appenders and loggers receive one record at a time.
 */
#pragma once

namespace plog {

class Record;

class IAppender {
public:
  virtual ~IAppender() = default;
  virtual void write(const Record &record) = 0;
};

} // namespace plog
