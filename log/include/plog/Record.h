#pragma once

#include "plog/Severity.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace plog {

namespace detail {
// A record's message stream and cached texts. Each thread keeps a few and hands them to
// its records in turn, so a log statement neither builds a stream (a locale copy and
// more) nor allocates once the buffers have grown to the thread's usual message size.
struct MessageScratch {
  std::ostringstream stream;
  std::string message;
  std::string func;
  bool inUse = false;
};
} // namespace detail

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
  Record(Severity severity, const char *func, unsigned line, const char *file, const void *object);
  virtual ~Record();

  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  template <class T> Record &operator<<(const T &value) {
    scratch_->stream << value;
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
  const char *func_;
  const char *file_;
  // Message stream, cached message and cached short function name: the thread's own,
  // or the record's when the thread's have been destroyed (statements run at its exit).
  std::unique_ptr<detail::MessageScratch> ownScratch_;
  detail::MessageScratch *scratch_;
};

// Kernel thread id of the calling thread, read once per thread and kept.
std::uint32_t currentThreadId() noexcept;

} // namespace plog
