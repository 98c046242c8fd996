#pragma once

#include "plog/Record.h"

#include <string>

namespace plog::detail {

// What the replay ring keeps of one record: whole copies of its texts, the file text by
// pointer (statements pass constant texts).
struct ReplayEntry {
  RecordTime time{};
  Severity severity = none;
  std::uint32_t tid = 0;
  unsigned line = 0;
  const char *file = nullptr;
  std::string func;
  std::string message;
};

// A record rebuilt from a ring entry: formatters and appenders see the time, thread id
// and severity of the statement that logged it, not those of the replay.
class ReplayRecord final : public Record {
public:
  explicit ReplayRecord(const ReplayEntry &entry);

  const RecordTime &getTime() const override;
  Severity getSeverity() const override;
  std::uint32_t getTid() const override;
  unsigned getLine() const override;
  const char *getMessage() const override;
  const char *getFunc() const override;
  const char *getFile() const override;

private:
  const ReplayEntry &entry_;
};

} // namespace plog::detail
