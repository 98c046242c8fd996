#pragma once

#include "plog/IAppender.h"
#include "plog/Logger.h"
#include "plog/Record.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Collects what reaches the console logger, from any thread, as lines of the severity name in
// five columns, a blank and the message; every severity passes.
class LogCapture final : public plog::IAppender {
public:
  LogCapture() {
    plog::init<0>(plog::debug, this);
    plog::get<0>()->setMaxSeverity(plog::debug);
  }
  ~LogCapture() override { plog::get<0>()->clearAppenders(); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  void write(const plog::Record &record) override {
    std::string name = plog::severityToString(record.getSeverity());
    name.resize(5, ' ');
    const std::lock_guard lock(mutex_);
    lines_.push_back(name + " " + record.getMessage());
  }
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Has(const std::string &line) const {
    const std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace testsupport
