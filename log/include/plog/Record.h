#pragma once

#include "plog/Severity.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace plog {

// Wall-clock time of a record, as gettimeofday gives it.
struct RecordTime {
  std::int32_t sec;
  std::int32_t usec;
};

// One log message. Built on the stack by a log statement, filled through operator<<,
// handed to one logger and destroyed. Readers use only the virtual accessors, so that a
// replayed record (see ReplayRing.h) can stand in for the original.
class Record {
public:
  // Reads the thread id first and the wall clock last, so the time is that of
  // construction. func and file must outlive every copy of the record's data.
  Record(Severity severity, const char *func, unsigned line, const char *file,
         const void *object);
  virtual ~Record();

  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  template <class T> Record &operator<<(const T &value) {
    message_ << value;
    return *this;
  }
  Record &ref() { return *this; }

  virtual const RecordTime &getTime() const;
  virtual Severity getSeverity() const;
  virtual std::uint32_t getTid() const;
  virtual const void *getObject() const;
  virtual unsigned getLine() const;
  // Valid until the next call on the same record or its destruction.
  virtual const char *getMessage() const;
  // Short function name: the part of the function text before its first "(", after the
  // last blank before it.
  virtual const char *getFunc() const;
  virtual const char *getFile() const;

private:
  RecordTime time_{};
  Severity severity_;
  std::uint32_t tid_;
  const void *object_;
  unsigned line_;
  std::ostringstream message_;
  const char *func_;
  const char *file_;
  mutable std::string funcCache_;
  mutable std::string messageCache_;
};

// Kernel thread id of the calling thread, read once per thread and kept.
std::uint32_t currentThreadId() noexcept;

} // namespace plog
