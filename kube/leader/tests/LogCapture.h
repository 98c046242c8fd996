#pragma once

// Logger 0 of the logging component with an appender that keeps every line, as the programs
// set the logger up.

#include "plog/IAppender.h"
#include "plog/Logger.h"
#include "plog/Record.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kubeleader::test {

struct LogLine {
  plog::Severity severity;
  std::string message;
};

// Keeps lines from any thread; it notifies under its lock, so that a test that saw a line
// is ordered after the write that gave it.
class CaptureSink final : public plog::IAppender {
public:
  void write(const plog::Record &record) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back({record.getSeverity(), record.getMessage()});
    changed_.notify_all();
  }
  std::vector<LogLine> Records() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  template <class F> bool WaitUntil(F condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return condition(lines_); });
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

// The test's view of the log. The sink is installed once per process and never removed or
// destroyed: election and redirect threads may still write a last line while a test ends,
// and the logger's appender list must not change under them. Each LogCapture starts empty.
class LogCapture {
public:
  explicit LogCapture(plog::Severity max = plog::verbose5) : sink_(Sink()) {
    sink_.Clear();
    plog::get<0>()->setMaxSeverity(max);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> Records() const { return sink_.Records(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> all;
    for (const LogLine &line : Records()) {
      all.push_back(line.message);
    }
    return all;
  }
  // The lines with this severity, in order.
  std::vector<std::string> At(plog::Severity severity) const {
    std::vector<std::string> lines;
    for (const LogLine &line : Records()) {
      if (line.severity == severity) {
        lines.push_back(line.message);
      }
    }
    return lines;
  }
  bool Has(const std::string &message) const {
    const auto all = Messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Waits until the message has arrived count times; false after a minute.
  bool WaitForMessage(const std::string &message, std::size_t count = 1) {
    return sink_.WaitUntil([&](const std::vector<LogLine> &lines) {
      return static_cast<std::size_t>(
                 std::count_if(lines.begin(), lines.end(),
                               [&](const LogLine &l) { return l.message == message; })) >= count;
    });
  }
  // Waits until a message that begins with the prefix has arrived; false after a minute.
  bool WaitForMessageStarting(const std::string &prefix) {
    return sink_.WaitUntil([&](const std::vector<LogLine> &lines) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const LogLine &l) { return l.message.rfind(prefix, 0) == 0; });
    });
  }
  // Waits until at least count lines with this severity have arrived; false after a minute.
  bool WaitForCount(plog::Severity severity, std::size_t count) {
    return sink_.WaitUntil([&](const std::vector<LogLine> &lines) {
      return static_cast<std::size_t>(
                 std::count_if(lines.begin(), lines.end(),
                               [&](const LogLine &l) { return l.severity == severity; })) >= count;
    });
  }
  void Clear() { sink_.Clear(); }

private:
  static CaptureSink &Sink() {
    // Deliberately never destroyed (see above).
    static CaptureSink *const sink = [] {
      auto owned = std::make_unique<CaptureSink>();
      plog::init<0>(plog::verbose5, owned.get());
      return owned.release();
    }();
    return *sink;
  }

  CaptureSink &sink_;
};

} // namespace kubeleader::test
