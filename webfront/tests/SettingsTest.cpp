// Settings from built-in defaults, the environment and the options, as main reads them: one
// table of cases, each compared with the defaults changed as the case expects.

#include "testsupport/SettingsStage.h"
#include "webfront/CommandLine.h"
#include "webfront/RemoteWebserver.h"

#include <cli/BuildShortOptions.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace webfront;

using StageResult = testsupport::StageRun<Settings>;

// The environment, then the options, as main reads them.
StageResult Load(const std::map<std::string, std::string> &env,
                 const std::vector<std::string> &args) {
  // Runs ReadEnvironment and then ReadOptions on fresh Settings through the stage helper. The
  // helper supplies the program name "webfront", the case's environment and arguments, and
  // captures output, errors and log lines.
  return testsupport::RunSettingsStage<Settings, SettingsIo>(
      "webfront", env, args, [](int argc, char **argv, Settings &settings, const SettingsIo &io) {
        ReadEnvironment(settings, io);
        return ReadOptions(argc, argv, settings, io);
      });
}

// One row of the table. expect edits a default Settings into the wanted one. log lists the
// expected log lines. status is nullopt when reading lets the program go on. err is the expected
// error text.
struct SettingsCase {
  const char *name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::function<void(Settings &)> expect; // applied to the defaults
  std::vector<std::string> log = {};
  std::optional<int> status = std::nullopt;
  std::string err = {};
};

// Reading stops at the first bad option: with "-w 1 -x -w 2" the port stays 1. An unknown long
// option reports an empty letter. Each -v adds one level: PROC_VERB -v gives 5 and -vvvvv gives 9,
// and six more option v's stop at 10.
const SettingsCase kCases[] = {
    {"defaults", {}, {}, [](Settings &) {}},
    {"empty HTTP_PORT turns HTTP off",
     {{"HTTP_PORT", ""}},
     {},
     [](Settings &s) { s.httpPort = 0; }},
    {"empty PROC_IP gives an empty address",
     {{"PROC_IP", ""}},
     {},
     [](Settings &s) { s.processingAddress = ""; }},
    {"environment ports read like strtol and cut to 32 bits",
     {{"HTTP_PORT", " 9080x"}, {"HTTPS_PORT", "abc"}, {"PROC_PORT", "4294967297"}},
     {},
     [](Settings &s) {
       // " 9080x" reads 9080 after the blank. "abc" reads 0. 4294967297 is 2^32 + 1, and taking it
       // to 32 bits leaves 1, whereas the options saturate at 4294967295.
       s.httpPort = 9080;
       s.httpsPort = 0;
       s.processingPort = 1;
     }},
    {"PROC_IP is taken as it is",
     {{"PROC_IP", " proc.example "}},
     {},
     [](Settings &s) { s.processingAddress = " proc.example "; }},
    {"PROC_VERB -v", {{"PROC_VERB", "-v"}}, {}, [](Settings &s) { s.verbosity = 5; }},
    {"PROC_VERB -vvvvv", {{"PROC_VERB", "-vvvvv"}}, {}, [](Settings &s) { s.verbosity = 9; }},
    {"empty PROC_VERB is not set", {{"PROC_VERB", ""}}, {}, [](Settings &) {}},
    {"PROC_VERB -vvvvvv is refused",
     {{"PROC_VERB", "-vvvvvv"}},
     {},
     [](Settings &) {},
     {"WARN  ENV PROC_VERB unknown -vvvvvv"}},
    {"PROC_VERB other text is refused",
     {{"PROC_VERB", "vv"}},
     {},
     [](Settings &) {},
     {"WARN  ENV PROC_VERB unknown vv"}},
    {"six -v with PROC_VERB -vvvvv stop at 10",
     {{"PROC_VERB", "-vvvvv"}},
     {"-vvv", "-v", "--verbose", "-v"},
     [](Settings &s) { s.verbosity = 10; }},
    {"-i takes the first word",
     {},
     {"-i", " 10.1.2.3 extra"},
     [](Settings &s) { s.processingAddress = "10.1.2.3"; }},
    {"-i with blanks only leaves the address",
     {{"PROC_IP", "proc"}},
     {"-i", " \t ", "--ip="},
     [](Settings &s) { s.processingAddress = "proc"; }},
    {"-p abc gives 0", {}, {"-p", "abc"}, [](Settings &s) { s.processingPort = 0; }},
    {"-p 5011x gives 5011", {}, {"-p", "5011x"}, [](Settings &s) { s.processingPort = 5011; }},
    {"-p with a sign gives 0", {}, {"-p", "-5"}, [](Settings &s) { s.processingPort = 0; }},
    {"-p beyond 32 bits gives the limit",
     {},
     {"--port", "99999999999"},
     [](Settings &s) { s.processingPort = 4294967295u; }},
    {"empty -w and -s leave the ports",
     {{"HTTP_PORT", "81"}},
     {"-w", "", "--https", "  "},
     [](Settings &s) { s.httpPort = 81; }},
    {"-w and -s skip leading blanks",
     {{"HTTP_PORT", ""}},
     {"-w", " 9000", "--https=9443 and more"},
     [](Settings &s) {
       s.httpPort = 9000;
       // "--https=9443 and more" gives 9443 because the digits end at the blank.
       s.httpsPort = 9443;
     }},
    {"key=value pairs in order, split at the first =",
     {},
     {"-a", "k=v=w", "--param", "=x", "-a", "k=", "--param=k=2"},
     [](Settings &s) {
       // Each pair is split at its first =: "k=v=w" gives k and v=w, and "=x" has an empty key.
       // Repeated keys are all kept in order, not merged.
       s.parameters = {{"k", "v=w"}, {"", "x"}, {"k", ""}, {"k", "2"}};
     }},
    {"-a without = ends with 1",
     {},
     {"-a", "ok=1", "-a", "k"},
     [](Settings &s) {
       // The pair read before the bad -a stays, and reading ends with status 1.
       s.parameters = {{"ok", "1"}};
     },
     {},
     1,
     " option a needs key=value format\n"},
    {"empty -a ends with 1",
     {},
     {"--param="},
     [](Settings &) {},
     {},
     1,
     " option a needs key=value format\n"},
    {"unknown option ends with 1",
     {},
     {"-w", "1", "-x", "-w", "2"},
     [](Settings &s) { s.httpPort = 1; },
     {},
     1,
     " option x is unknown\n"},
    {"unknown long option names no letter",
     {},
     {"--bogus"},
     [](Settings &) {},
     {},
     1,
     " option  is unknown\n"},
    {"missing argument ends with 1",
     {},
     {"-p"},
     [](Settings &) {},
     {},
     1,
     " option p is unknown\n"},
};

// Compares the six fields one by one, so a failure names the field that differs.
void ExpectSameSettings(const Settings &got, const Settings &want) {
  EXPECT_EQ(got.httpPort, want.httpPort);
  EXPECT_EQ(got.httpsPort, want.httpsPort);
  EXPECT_EQ(got.processingPort, want.processingPort);
  EXPECT_EQ(got.processingAddress, want.processingAddress);
  EXPECT_EQ(got.verbosity, want.verbosity);
  EXPECT_EQ(got.parameters, want.parameters);
}

TEST(WebfrontSettings, Cases) {
  for (const SettingsCase &c : kCases) {
    SCOPED_TRACE(c.name);
    const StageResult run = Load(c.env, c.args);
    Settings want;
    c.expect(want);
    ExpectSameSettings(run.settings, want);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Nothing in these cases prints to standard output; only help and version do.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.log, c.log);
  }
}

TEST(WebfrontSettings, DefaultsAreThePortsOfTheDeploymentAndItsServiceName) {
  const Settings defaults;
  EXPECT_EQ(defaults.httpPort, 8080u);
  EXPECT_EQ(defaults.httpsPort, 8443u);
  EXPECT_EQ(defaults.processingPort, 5010u);
  EXPECT_EQ(defaults.processingAddress, "rtpproc");
  EXPECT_EQ(defaults.verbosity, plog::info);
  EXPECT_TRUE(defaults.parameters.empty());
}

// The short option string is built from the long option table. In the getopt convention, a letter
// followed by a colon takes an argument (i, p, w, s, a); the others are flags (h, V, v).
TEST(WebfrontSettings, ShortOptionStringComesFromTheTable) {
  EXPECT_EQ(cli::BuildShortOptions(LongOptions()), "hVi:p:w:s:va:");
}

TEST(WebfrontSettings, JsonPortBeyond16BitsNamesNoPort) {
  const struct {
    std::uint32_t setting;
    std::uint16_t passed;
  } cases[] = {{5010, 5010}, {0, 0}, {65535, 65535}, {65536, 0}, {70000, 0}, {4294967295u, 0}};
  for (const auto &c : cases) {
    // Values above 65535 are passed to the library as 0; the boundary value 65535 itself passes
    // unchanged.
    EXPECT_EQ(JsonPortFor(c.setting), c.passed) << c.setting;
  }
}

} // namespace
