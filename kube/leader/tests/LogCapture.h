#pragma once

// Logger 0 of the logging component with a capturing appender, as the programs set it up.

#include "CapturingAppender.h"

#include "plog/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kubeleader::test {

class LogCapture {
public:
  explicit LogCapture(plog::Severity max = plog::verbose5) {
    plog::init<0>(max, &capture_);
    plog::get<0>()->setMaxSeverity(max);
  }
  ~LogCapture() { plog::get<0>()->clearAppenders(); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<plogtest::CapturedRecord> Records() const { return capture_.records(); }
  std::vector<std::string> Messages() const { return capture_.messages(); }
  // The lines with this severity, in order.
  std::vector<std::string> At(plog::Severity severity) const {
    std::vector<std::string> lines;
    for (const auto &record : capture_.records()) {
      if (record.severity == severity) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }
  bool Has(const std::string &message) const {
    const auto all = Messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Waits until a line satisfying the condition has arrived; false after a minute.
  template <class F> bool WaitFor(F condition) {
    for (std::size_t seen = 0;; ++seen) {
      const auto records = capture_.records();
      for (const auto &record : records) {
        if (condition(record)) {
          return true;
        }
      }
      if (!capture_.waitFor(records.size() + 1, std::chrono::seconds(60))) {
        return false;
      }
    }
  }
  bool WaitForMessage(const std::string &message) {
    return WaitFor([&](const plogtest::CapturedRecord &r) { return r.message == message; });
  }
  void Clear() { capture_.clear(); }

private:
  plogtest::CapturingAppender capture_;
};

} // namespace kubeleader::test
