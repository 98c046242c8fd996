// The help and version texts, byte for byte, with the values in force where -h stands.

#include "webfront/Help.h"
#include "testsupport/CommandLineArgs.h"
#include "webfront/CommandLine.h"

#include "lumatrek.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace webfront;
using testsupport::Arguments;
using testsupport::FakeEnvironment;

// What one option-reading run returned and wrote to each stream.
struct Printed {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Reads the environment, then the options, as the program does. It uses a fake environment and
// string streams in place of the process's own, so status and output can be compared directly.
Printed HelpRun(const char *program, const std::map<std::string, std::string> &env,
                const std::vector<std::string> &args) {
  FakeEnvironment environment{env};
  std::ostringstream out;
  std::ostringstream err;
  const SettingsIo io{.env = environment.Lookup(), .out = &out, .err = &err};
  Arguments arguments(program, args);
  Settings settings;
  ReadEnvironment(settings, io);
  Printed printed;
  printed.status = ReadOptions(arguments.argc(), arguments.argv(), settings, io);
  printed.out = out.str();
  printed.err = err.str();
  return printed;
}

// The expected help text, with each current value inserted as text. It must match PrintHelp byte
// for byte.
std::string Help(const std::string &program, const std::string &ip, const std::string &port,
                 const std::string &http, const std::string &https, const std::string &procVerb) {
  return std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion() + "\n" + program +
         " [-v] [-i process_ip] [-p process_port] [-w http_port] [-s https_port]\n"
         "  -i, --ip=process_ip        IP adress of the process to connect to (current:" +
         ip +
         ")\n"
         "  -p, --port=process_port    Port of the process to connect to (current:" +
         port +
         ")\n"
         "  -w, --http=http_port       Port to listen for HTTP (current:" +
         http +
         ")\n"
         "  -s, --https=https_port     Port to listen for HTTPS (current:" +
         https +
         ")\n"
         "  -a, --param=key=value      Add parameter\n"
         "  -v, --verbose              Increase verbose level (default PROC_VERB=" +
         procVerb +
         ")\n"
         "  -V, --version              Show version\n"
         "  -h, --help                 This help\n"
         "\n"
         "You can use env vars PROC_IP, PROC_PORT, HTTP_PORT, HTTPS_PORT to set those "
         "parameters\n";
}

TEST(WebfrontHelp, TextsWithTheValuesInForce) {
  const struct {
    const char *name;
    const char *program;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"defaults", "webfront", {}, {"-h"}, Help("webfront", "rtpproc", "5010", "8080", "8443", "")},
      {"-h after -w shows it",
       "./webfront",
       {},
       {"-w", "9000", "-h"},
       Help("./webfront", "rtpproc", "5010", "9000", "8443", "")},
      {"-h before -w shows the earlier value",
       "webfront",
       {{"HTTP_PORT", "81"}},
       {"--help", "-w", "9000"},
       Help("webfront", "rtpproc", "5010", "81", "8443", "")},
      {"environment values and the raw PROC_VERB",
       "/usr/bin/webfront",
       {{"PROC_IP", ""}, {"PROC_PORT", "70000"}, {"HTTPS_PORT", ""}, {"PROC_VERB", "-vvvvvv"}},
       {"-p", "6010", "-i", "10.0.0.7 x", "-h", "-p", "1"},
       Help("/usr/bin/webfront", "10.0.0.7", "6010", "8080", "0", "-vvvvvv")},
      {"version",
       "webfront",
       {},
       {"-V", "-h"},
       std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion() + "\n"},
      {"long version",
       "webfront",
       {},
       {"--version"},
       std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion() + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Printed printed = HelpRun(c.program, c.env, c.args);
    // Help and version both end option reading with status 0 and nothing on the error stream.
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out, c.expected);
    EXPECT_EQ(printed.err, "");
  }
}

} // namespace
