#pragma once

#include "frontend/FrontendProgram.h"
#include "plog/IAppender.h"
#include "plog/Logger.h"
#include "plog/Record.h"

#include <testsupport/CommandLineArgs.h>

#include <string>
#include <vector>

namespace frontendtest {

// Front-ends as the two programs describe themselves.
inline const frontend::FrontendProgram kPipeWireLike{
    "TARNIX LUMATREK.ZT", "  -C, --name=pw_name            PipeWire client name (current:", {}};
inline const frontend::FrontendProgram kJackLike{
    "lumatrek", "  -C, --name=jack_name          JACK client name (current:",
    "  -S, --session=jack_session    JACK session name"};

using testsupport::Arguments;
using testsupport::FakeEnvironment;

// What reaches the console logger, as severity name in five columns, a blank, the message.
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

} // namespace frontendtest
