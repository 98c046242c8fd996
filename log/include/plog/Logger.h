#pragma once

#include "plog/IAppender.h"
#include "plog/Record.h"
#include "plog/Severity.h"

#include <atomic>
#include <vector>

namespace plog {

// Instance 0 is the console logger, instance 1 the real-time logger whose only appender
// copies records into the replay ring. Both are process-wide, created by the first
// init<N>() and destroyed at exit; afterwards get<N>() is null again, so statements that
// run during exit do nothing.
template <int instance> class Logger final : public IAppender {
public:
  explicit Logger(Severity maxSeverity) : maxSeverity_(maxSeverity) {}
  ~Logger() override;

  Severity getMaxSeverity() const noexcept { return maxSeverity_.load(std::memory_order_relaxed); }
  void setMaxSeverity(Severity severity) noexcept {
    maxSeverity_.store(severity, std::memory_order_relaxed);
  }
  bool checkSeverity(Severity severity) const noexcept { return severity <= getMaxSeverity(); }

  // The appender list is changed only during set-up, before other threads log.
  void clearAppenders() { appenders_.clear(); }
  void addAppender(IAppender *appender) { appenders_.push_back(appender); }

  void write(const Record &record) override {
    if (checkSeverity(record.getSeverity())) {
      writeUnfiltered(record);
    }
  }

  // Hands the record to every appender whatever its severity (the forced C entry points).
  void writeUnfiltered(const Record &record) {
    for (IAppender *appender : appenders_) {
      appender->write(record);
    }
  }

private:
  std::atomic<Severity> maxSeverity_;
  std::vector<IAppender *> appenders_;
};

namespace detail {
template <int instance> inline std::atomic<Logger<instance> *> loggerInstance{nullptr};
} // namespace detail

template <int instance> Logger<instance>::~Logger() {
  detail::loggerInstance<instance>.store(nullptr, std::memory_order_release);
}

template <int instance> inline Logger<instance> *get() noexcept {
  return detail::loggerInstance<instance>.load(std::memory_order_acquire);
}

// Creates logger N with that maximum on first use (a later call keeps the maximum it has),
// then makes the appender its only appender.
template <int instance> Logger<instance> &init(Severity maxSeverity, IAppender *appender);

// Sets the maximum of each logger that exists.
void setMaxSeverity(Severity severity) noexcept;

} // namespace plog
