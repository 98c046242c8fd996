#include "testsupport/LogCapture.h"

#include "kplog/plog.h"
#include "plog/Log.h"
#include "plog/Logger.h"
#include "plog/PLOG_CustomLogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class RecordingLogger : public kplog::CustomLogger {
public:
  void Log(kplog::Severity severity, std::string message) override {
    lines.push_back(std::to_string(severity) + " " + message);
  }
  Lines lines;
};

TEST(CustomLogger, RegistryAndTheConsoleRoute) {
  auto recorder = std::make_shared<RecordingLogger>();
  const std::uint64_t handle = kplog::RegisterCustomLogger(recorder);
  EXPECT_NE(handle, 0u);
  PLOG_CustomLog(handle, 3, "direct");
  PLOG_CustomLog(handle, 4, nullptr);
  PLOG_CustomLog(handle + 1000, 3, "unknown handle"); // nothing, no crash

  // Logger 0 into the custom logger, with its maximum as it was and no filter of its own.
  testsupport::LogRecorder console;
  plog::init<0>(plog::info, &console);
  plog::setMaxSeverity(plog::verbose);
  SetCustomLogger(handle);
  EXPECT_EQ(plog::get<0>()->getMaxSeverity(), plog::verbose);
  LOG_CONSOLE(plog::verbose) << "routed " << 1;
  LOG_CONSOLE(plog::verbose2) << "filtered by logger 0";
  EXPECT_TRUE(console.Messages().empty());

  // 0 closes the handle: the appender holds none and writes nothing.
  SetCustomLogger(0);
  LOG_CONSOLE(plog::info) << "after close";
  PLOG_CustomLog(handle, 3, "closed");
  PLOG_CustomLog_Close(handle);
  EXPECT_EQ(recorder->lines, (Lines{"3 direct", "4 ", "5 routed 1"}));
  plog::get<0>()->clearAppenders();
}

} // namespace
