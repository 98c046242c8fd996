#pragma once

#include "plog/IAppender.h"
#include "plog/Logger.h"
#include "plog/Record.h"

#include <string>
#include <vector>

namespace testsupport {

// Collects what reaches the console logger as lines of the severity name in five columns,
// a blank and the message; every severity passes.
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
    lines.push_back(name + " " + record.getMessage());
  }

  std::vector<std::string> lines;
};

} // namespace testsupport
