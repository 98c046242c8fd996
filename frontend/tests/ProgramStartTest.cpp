#include "frontend/ProgramStart.h"

#include "frontend/Version.h"

#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using frontend::SharedSettings;
using frontend::StartProgram;
using frontend::StartupMessages;

struct Started {
  std::optional<int> status;
  SharedSettings settings;
  std::vector<std::string> log;
};

// StartProgram over a settings stage that gives the settings and status given; what the
// start then logs is captured from the stage on, as the start's own loggers let it through.
Started Start(const SharedSettings &loaded, std::optional<int> loadStatus,
              const StartupMessages &messages = {}) {
  std::unique_ptr<testsupport::LogCapture<>> capture;
  Started started;
  started.status = StartProgram(
      [&] {
        capture = std::make_unique<testsupport::LogCapture<>>();
        // The loggers pass what the start-up sets them to, as in a program.
        plog::setMaxSeverity(plog::info);
        started.settings = loaded;
        return loadStatus;
      },
      started.settings, messages);
  started.log = capture->Texts();
  return started;
}

TEST(StartProgram, EndsWithTheStatusOfTheSettingsStage) {
  for (const int status : {0, 1}) {
    const Started started = Start({}, status, {"ENV proc port 1"});
    EXPECT_EQ(started.status, status);
    EXPECT_TRUE(started.log.empty());
    EXPECT_EQ(started.settings.jsonPort, 0);
  }
}

TEST(StartProgram, LogsTheVersionThenTheStartupTextsAtVerb2) {
  const StartupMessages messages{"ENV http port 8080", "ENV PROC_VERB -vv"};
  SharedSettings loud;
  loud.verbosity = plog::verbose2;
  EXPECT_EQ(Start(loud, std::nullopt, messages).log,
            (std::vector<std::string>{"INFO  " + frontend::VersionLine(),
                                      "VERB2 ENV http port 8080", "VERB2 ENV PROC_VERB -vv"}));
  // At INFO only the version line.
  EXPECT_EQ(Start({}, std::nullopt, messages).log,
            (std::vector<std::string>{"INFO  " + frontend::VersionLine()}));
}

TEST(StartProgram, JsonPortDefaultsOnlyWhenNoPortIsGiven) {
  struct Case {
    std::uint16_t json;
    std::int32_t http;
    std::int32_t https;
    std::uint16_t expectedJson;
  };
  const Case cases[] = {
      {0, 0, 0, frontend::kDefaultJsonPort},
      {0, 8080, 0, 0},
      {0, 0, 8443, 0},
      {6000, 0, 0, 6000},
  };
  for (const Case &c : cases) {
    SharedSettings loaded;
    loaded.jsonPort = c.json;
    loaded.httpPort = c.http;
    loaded.httpsPort = c.https;
    const Started started = Start(loaded, std::nullopt);
    EXPECT_FALSE(started.status);
    EXPECT_EQ(started.settings.jsonPort, c.expectedJson);
    EXPECT_EQ(started.settings.httpPort, c.http);
  }
  EXPECT_EQ(frontend::kDefaultJsonPort, 5010);
}

} // namespace
