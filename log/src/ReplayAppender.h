#pragma once

#include "ReplayRing.h"

#include "plog/IAppender.h"

namespace plog::detail {

// Logger 1's only appender: copies the record into the replay ring. Real-time safe.
class ReplayAppender final : public IAppender {
public:
  void write(const Record &record) noexcept override { replayRing().push(record); }
};

} // namespace plog::detail
