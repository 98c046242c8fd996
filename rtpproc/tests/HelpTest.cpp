/*
 * Checks the help text that the settings stage prints against a golden file. Each case runs Load
 * with an environment, arguments and an invocation name, copies the golden lines, swaps in the
 * lines it expects to differ, and compares the captured standard output line by line. The expected
 * text therefore shows which variables, options and program names reach the help, and in which
 * form. A second test checks that a refused environment value ends the run with status 1 and a
 * logged error before any help is printed.
 */
#include "rtpproc/CommandLine.h"

#include "RtpprocSettingsStage.h"
#include "lumatrek.h"
#include "testsupport/TextLines.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace rtpproc;
using rtpproctest::Load;
using rtpproctest::StageRun;
using testsupport::SplitLines;

// The help for built-in defaults, as the program named "rtpproc" prints it.
std::vector<std::string> GoldenDefaults() {
  // GoldenLines reads the file and replaces each placeholder with its value, so the expected text
  // carries whatever version lumatrek_GetVersion reports.
  return testsupport::GoldenLines(RTPPROC_TEST_DATA "/help_defaults.txt",
                                  {{"@VERSION@", lumatrek_GetVersion()}});
}

// One help run: name labels the failure through SCOPED_TRACE, program is the invocation name, env
// holds the variables set for the run, and args follow the program.
struct HelpCase {
  const char *name;
  const char *program;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  // Lines (numbered from 1) that differ from the golden defaults.
  std::map<int, std::string> changed;
};

// The cases show the help's rules. RTP_SRC_IP=1000 is a Livewire channel and is printed as its
// address, 239.192.3.232. RTP_BIND_IP=lo is printed resolved, as 127.0.0.1. PROC_VERB is printed
// as its raw text, even when -v is also given. Options before -h take effect: -p 6000 and -w 80
// show in the help, while the later -p 7000 does not. The invocation name replaces the program
// name in the usage line and in each example that names it.
const HelpCase kHelpCases[] = {
    {"defaults", "rtpproc", {}, {"-h"}, {}},
    {"Livewire source channel keeps the configured port",
     "rtpproc",
     {{"RTP_SRC_IP", "1000"}, {"RTP_SRC_PORT", "6000"}},
     {"--help"},
     {{3, "  -i, --srcip=ip|lwr            Livewire channel in or UDP listening specific IP (use "
          "for broadcast) (default RTP_SRC_IP=239.192.3.232)"},
      {4, "  -p, --srcport=port            UDP listening port (default: RTP_SRC_PORT=6000)"},
      {37, "    use TARNIX Relaybox in RTP PCM_S16BE 48000 to your IP port 6000"},
      {38, "    ffmpeg -re -i file.wav -c pcm_s16be -ar 48000 -ac 2 -f rtp udp://127.0.0.1:6000"}}},
    {"PROC_VERB shows its raw text",
     "rtpproc",
     {{"PROC_VERB", "-vv"}},
     {"-v", "-h"},
     {{14, "  -v, --verbose                 Increase verbose level (default PROC_VERB=-vv)"}}},
    {"stream and storage variables",
     "rtpproc",
     {{"RTP_DEST_IP", "239.4.83.1"},
      {"RTP_DEST_PORT", "5006"},
      {"RTP_BIND_IP", "lo"},
      {"RTP_OUT_BIND_IP", "127.0.0.2"},
      {"RTP_PAYLOAD", "97"},
      {"RTP_SAMPLE_FORMAT", "S24_BE"},
      {"RTP_FRAMES", "480"},
      {"RTP_CHANNELS", "1"},
      {"PROC_PORT", "5011"},
      {"HTTP_PORT", "8080"},
      {"HTTPS_PORT", "8443"},
      {"STATE_DIR", "/tmp/state"}},
     {"-h"},
     {{5, "  -I, --dstip=ip|lwr            Livewire channel out or Send back to this IP (default "
          "RTP_DEST_IP=239.4.83.1)"},
      {6, "  -P, --dstport=port            Send back to this port (default: RTP_DEST_PORT=5006)"},
      {7, "  -B, --srcbind=ip              IP or interface name to bind for input. Uses source IP "
          "if not given (default RTP_BIND_IP=127.0.0.1)"},
      {8, "  -G, --dstbind=ip              IP or interface name to bind for output (default: "
          "RTP_OUT_BIND_IP=127.0.0.2)"},
      {9, "  -t, --payload=pt              Rcv/Send Payload Type (default: RTP_PAYLOAD=97)"},
      {10, "  -F, --format=format           Sample format (default: RTP_SAMPLE_FORMAT=S24_BE)"},
      {12, "  -f, --frames=frames           Frames Per Output Packet (default: RTP_FRAMES=480)"},
      {13, "  -c, --channels=channels       Channels in RTP stream (default: RTP_CHANNELS=1)"},
      {15, "  -j, --jsonport=json_port      Port for TCP JSON (default: PROC_PORT=5011)"},
      {16, "  -D, --store=storepath         Storage path (default: STATE_DIR=/tmp/state)"},
      {23, "  -w, --http=http_port          Port to listen for HTTP (current:8080)"},
      {24, "  -s, --https= https_port       Port to listen for HTTPS (current:8443)"},
      {45, "To JSON: rlwrap telnet 0 5011"}}},
    {"election variables",
     "rtpproc",
     {{"LEADERELECTION_WAITFORCREATE", "yes"},
      {"LEADERELECTION_LEASEDURATION", "10s"},
      {"LEADERELECTION_RENEWDEADLINE", "8s"},
      {"LEADERELECTION_RETRYPERIOD", "500ms"},
      {"LEADERELECTION_VERBOSE", "1"},
      {"LEADERELECTION_WAITONSTART_SEC", "5"},
      {"LEADERELECTION_WAITONQUIT_SEC", "7"}},
     {"-h"},
     {{71, "      - LEADERELECTION_WAITFORCREATE  : block before creating instance instead of "
           "after (default:true)"},
      {72, "      - LEADERELECTION_LEASEDURATION  : lease duration (default:10s)"},
      {73, "      - LEADERELECTION_RENEWDEADLINE  : lease renew deadline (default:8s)"},
      {74, "      - LEADERELECTION_RETRYPERIOD    : lease retry period (default:500ms)"},
      {75, "      - LEADERELECTION_VERBOSE        : DEBUG - be more verbose (default:true)"},
      {76, "      - LEADERELECTION_WAITONSTART_SEC: DEBUG - seconds to wait before starting "
           "(default:5)"},
      {77, "      - LEADERELECTION_WAITONQUIT_SEC : DEBUG - seconds to wait before quitting "
           "(default:7)"}}},
    {"options before -h and the invocation name",
     "./build/rtpproc",
     {},
     {"-p", "6000", "-w", "80", "-h", "-p", "7000"},
     {{2, "./build/rtpproc [-v] [-i srcip] [-p srcport] [-I dstip] [-P dstport] [-j json_port]"},
      {4, "  -p, --srcport=port            UDP listening port (default: RTP_SRC_PORT=6000)"},
      {23, "  -w, --http=http_port          Port to listen for HTTP (current:80)"},
      {37, "    use TARNIX Relaybox in RTP PCM_S16BE 48000 to your IP port 6000"},
      {38, "    ffmpeg -re -i file.wav -c pcm_s16be -ar 48000 -ac 2 -f rtp udp://127.0.0.1:6000"},
      {43, "    ffmpeg -i file.wav -ar 48000 -ac 2 -f f32le - | ./build/rtpproc -vvv -r | ffmpeg "
           "-f f32le -ar 48000 -ac 2 -i - out.wav"},
      {54, "   ./build/rtpproc -i 239.4.27.1 -p 5004 -I 239.4.83.1 -P 5004 -F S24_BE"},
      {56, "   ./build/rtpproc -i 1000 -I 2000"}}},
};

TEST(PrintHelp, MatchesTheGoldenTextLineByLine) {
  const std::vector<std::string> golden = GoldenDefaults();
  // The help text has 81 lines. This guard keeps every 1-based key in changed, up to 77 here,
  // inside the expected vector.
  ASSERT_EQ(golden.size(), 81u);
  for (const HelpCase &c : kHelpCases) {
    SCOPED_TRACE(c.name);
    const StageRun run = Load(c.env, c.args, c.program);
    // An engaged optional holding 0 is required, so an empty optional fails here just as a
    // non-zero status does.
    EXPECT_EQ(run.status, std::optional<int>(0));
    std::vector<std::string> expected = golden;
    for (const auto &[number, line] : c.changed) {
      // The keys count from 1 and the vector from 0, hence the minus one.
      expected[number - 1] = line;
    }
    // Checked first because calling back() on an empty string is undefined.
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    const std::vector<std::string> lines = SplitLines(run.out);
    // This is fatal so that the loop below never reads past the end of either vector.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Prints the 1-based number so that a failure can be matched to the keys in changed.
      EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
    }
    // The help goes to standard output only; nothing may reach standard error or the log.
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.log.empty());
  }
}

// The bad RTP_SRC_IP is refused while the environment is read, before -h is handled. The run exits
// with status 1, prints nothing on standard output, and logs one ERROR line that holds the
// variable's label and the raw text in quotes.
TEST(PrintHelp, RefusedEnvironmentEndsBeforeHelp) {
  const StageRun run = Load({{"RTP_SRC_IP", "not a host!"}}, {"-h"});
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.log, (std::vector<std::string>{"ERROR ENV RTP source 'not a host!' is invalid"}));
}

} // namespace
