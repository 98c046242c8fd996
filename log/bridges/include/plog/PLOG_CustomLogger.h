#pragma once

#include "plog/IAppender.h"

#include <atomic>
#include <cstdint>

// Appender that hands each line of logger 0 to the leadership component's CustomLogger
// under its handle (PLOG_CustomLog); installed only by SetCustomLogger. 0 means none, and
// then it writes nothing.
class PLOG_CustomLogger final : public plog::IAppender {
public:
  void write(const plog::Record &record) override;

  std::uint64_t handle() const noexcept { return handle_.load(std::memory_order_relaxed); }
  void setHandle(std::uint64_t handle) noexcept {
    handle_.store(handle, std::memory_order_relaxed);
  }

private:
  std::atomic<std::uint64_t> handle_{0};
};

extern "C" {
// Routes logger 0 into the leadership component's CustomLogger registered under handle
// (PLOG_CustomLogger becomes its only appender); 0 only closes the handle held before.
// Never throws.
void SetCustomLogger(std::uint64_t handle);
}
