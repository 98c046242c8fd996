#pragma once

// What reaches a logger in a test: every record, from any thread, with its severity, message,
// thread, time and the line the console prints for it; and waits for records still to come,
// where a limit that passes is a failed wait, never a hang.

#include "plog/IAppender.h"
#include "plog/Logger.h"
#include "plog/Record.h"
#include "plog/TxtFormatterMicro.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct LogRecord {
  plog::Severity severity = plog::none;
  std::string message;
  std::uint32_t tid = 0;
  plog::RecordTime time{};
  std::string formatted; // as the console prints it (TxtFormatterMicro)
};

// A line as tests compare it: severity and message.
struct LogLine {
  plog::Severity severity;
  std::string message;
  bool operator==(const LogLine &) const = default;
};

// How long a wait for a record lasts before it fails: only a hung component gets there.
constexpr std::chrono::milliseconds kLogWaitLimit{60000};

// An appender that keeps what it is given. It notifies under its lock, so that a test that
// saw a record is ordered after the write that gave it.
class LogRecorder : public plog::IAppender {
public:
  void write(const plog::Record &record) override {
    LogRecord kept{record.getSeverity(), record.getMessage(), record.getTid(), record.getTime(),
                   plog::TxtFormatterMicro::format(record)};
    const std::lock_guard lock(mutex_);
    records_.push_back(std::move(kept));
    changed_.notify_all();
  }

  std::vector<LogRecord> Records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    for (LogRecord &record : Records()) {
      lines.push_back({record.severity, std::move(record.message)});
    }
    return lines;
  }
  // Each record as "SEVER message": the severity's name in five columns, as the programs'
  // console lines begin.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const LogRecord &record : Records()) {
      std::string name = plog::severityToString(record.severity);
      name.resize(5, ' ');
      texts.push_back(name + " " + record.message);
    }
    return texts;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (LogRecord &record : Records()) {
      messages.push_back(std::move(record.message));
    }
    return messages;
  }
  // The messages of exactly that severity, in order.
  std::vector<std::string> Messages(plog::Severity severity) const {
    std::vector<std::string> messages;
    for (LogRecord &record : Records()) {
      if (record.severity == severity) {
        messages.push_back(std::move(record.message));
      }
    }
    return messages;
  }
  // The messages, of any severity, that begin with the prefix.
  std::vector<std::string> StartingWith(const std::string &prefix) const {
    std::vector<std::string> messages;
    for (LogRecord &record : Records()) {
      if (record.message.starts_with(prefix)) {
        messages.push_back(std::move(record.message));
      }
    }
    return messages;
  }
  bool Has(const std::string &message) const {
    const std::vector<std::string> all = Messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Whether a record reads so as Texts gives it, severity and all.
  bool HasText(const std::string &text) const {
    const std::vector<std::string> all = Texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Everything, one line a record, for failure messages.
  std::string Text() const {
    std::string text;
    for (const std::string &line : Texts()) {
      text += line + "\n";
    }
    return text;
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    records_.clear();
  }

  // Waits until condition(records) holds; false once the limit has passed.
  template <class Condition>
  bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kLogWaitLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return condition(records_); });
  }
  // Until at least count records have arrived.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = kLogWaitLimit) const {
    return WaitUntil([count](const std::vector<LogRecord> &all) { return all.size() >= count; },
                     limit);
  }
  // Until at least count records of that severity have arrived.
  bool WaitForCount(plog::Severity severity, std::size_t count) const {
    return WaitUntil([&](const std::vector<LogRecord> &all) {
      return Count(all, [&](const LogRecord &r) { return r.severity == severity; }) >= count;
    });
  }
  // Until the message has arrived count times.
  bool WaitForMessage(const std::string &message, std::size_t count = 1) const {
    return WaitUntil([&](const std::vector<LogRecord> &all) {
      return Count(all, [&](const LogRecord &r) { return r.message == message; }) >= count;
    });
  }
  // Until a message that begins with the prefix has arrived.
  bool WaitForPrefix(const std::string &prefix,
                     std::chrono::milliseconds limit = kLogWaitLimit) const {
    return WaitUntil(
        [&](const std::vector<LogRecord> &all) {
          return Count(all, [&](const LogRecord &r) { return r.message.starts_with(prefix); }) > 0;
        },
        limit);
  }

private:
  template <class Match> static std::size_t Count(const std::vector<LogRecord> &all, Match match) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), match));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

// Logger N (0 the console logger, 1 the real-time one) with the recorder as its only appender
// while it lives, and every severity up to max passing.
template <int instance = 0> class LogCapture : public LogRecorder {
public:
  explicit LogCapture(plog::Severity max = plog::debug) {
    plog::init<instance>(max, this);
    plog::get<instance>()->setMaxSeverity(max);
  }
  ~LogCapture() override { plog::get<instance>()->clearAppenders(); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
};

// Logger 0's recorder for tests whose threads may still log as the test ends (an election's or
// a redirect's last line): made logger 0's only appender once per process and never removed,
// so that the logger's appender list never changes under such a thread. Each call empties it
// and sets the logger's maximum.
inline LogRecorder &SharedLogRecorder(plog::Severity max = plog::debug) {
  static LogRecorder recorder;
  static const bool installed = (plog::init<0>(max, &recorder), true);
  (void)installed;
  recorder.Clear();
  plog::get<0>()->setMaxSeverity(max);
  return recorder;
}

} // namespace testsupport
