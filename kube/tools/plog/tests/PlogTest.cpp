/*
 * Tests kplog::Level against a capture of logger 0: argument conversion and verb expansion, no
 * conversion above the maximum, and DEBUG never reaching the log. It also checks
 * Severity::String's names and both out-of-range sides.
 */
#include "testsupport/LogCapture.h"

#include "kplog/plog.h"
#include "plog/Log.h"
#include "plog/Logger.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Lines = std::vector<std::string>;

class Level : public ::testing::Test {
protected:
  // Each test starts from a capture of logger 0 set up with plog::verbose5.
  testsupport::LogCapture<0> capture_{plog::verbose5};
};

// Counts the runs of its stream operator, which shows whether Level converted the argument at all.
struct Probe {
  int *conversions;
};
std::ostream &operator<<(std::ostream &out, const Probe &probe) {
  ++*probe.conversions;
  return out << "probe";
}

TEST_F(Level, FormatsTextsValuesAndErrors) {
  const std::string lease = "default/rtpproc";
  kplog::Level(kplog::Info, "leaderelection: attempting to acquire lease %s", lease);
  kplog::Level(kplog::Error, "Redirect: error %v",
               std::make_error_code(std::errc::connection_refused));
  kplog::Level(kplog::Error, "failed: %v", std::runtime_error("lease not found"));
  // Covers an int, a negative value, an unsigned value above INT_MAX, %%, a bool and a null char
  // pointer, expected as "port 5010, -7% of 3000000000, true <nil>".
  kplog::Level(kplog::Verbose5, "port %v, %d%% of %v, %v %v", 5010, -7, 3000000000u, true,
               static_cast<const char *>(nullptr));
  kplog::Level(kplog::Info, "%s and %v missing, %x stays", "one");
  kplog::Level(kplog::Info, "trailing %");
  EXPECT_EQ(
      capture_.Messages(),
      (Lines{"leaderelection: attempting to acquire lease default/rtpproc",
             "Redirect: error " + std::make_error_code(std::errc::connection_refused).message(),
             "failed: lease not found", "port 5010, -7% of 3000000000, true <nil>",
             "one and %!v(MISSING) missing, %x stays", "trailing %"}));
  // kplog::Error, value 2, arrives as plog::error, so the two scales match number for number.
  EXPECT_EQ(capture_.Records()[1].severity, plog::error);
}

TEST_F(Level, AboveTheMaximumFormatsNothing) {
  int conversions = 0;
  plog::setMaxSeverity(plog::warning);
  // Info (4) is above warning (3), so Enabled fails before ToText runs and conversions stays 0.
  kplog::Level(kplog::Info, "%v", Probe{&conversions});
  EXPECT_EQ(conversions, 0);
  kplog::Level(kplog::Warning, "%v", Probe{&conversions});
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(capture_.Messages(), Lines{"probe"});
}

TEST_F(Level, DebugIsNeverWritten) {
  plog::setMaxSeverity(plog::debug);
  // plog::debug converts to kplog::Severity through int; plog_any drops DEBUG even though the
  // maximum allows it.
  kplog::Level(plog::debug, "debug line");
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST(KplogSeverity, Names) {
  const char *names[] = {"None",    "Fatal",    "Error",    "Warning",  "Info",
                         "Verbose", "Verbose2", "Verbose3", "Verbose4", "Verbose5"};
  for (int s = 0; s <= 9; ++s) {
    EXPECT_EQ(kplog::Severity(s).String(), names[s]);
  }
  // Values on both sides of 0 to 9 give "Unknown".
  EXPECT_EQ(kplog::Severity(10).String(), "Unknown");
  EXPECT_EQ(kplog::Severity(-1).String(), "Unknown");
}

} // namespace
