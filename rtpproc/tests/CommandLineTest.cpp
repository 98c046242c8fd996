/*
 * Tests how the processor and election settings load from the environment and the command line,
 * through a staged loader. The loader returns the settings, an optional exit status, the log lines
 * and the captured standard output and error. Table-driven cases cover defaults, accepted values
 * with their wrap, saturation and precedence rules, the order of startup messages, and failures
 * ending with status 1. One test checks that help and version stop any further option reading.
 */
#include "rtpproc/CommandLine.h"

#include "RtpprocSettingsStage.h"
#include "rtpproc/ParseAddress.h"

#include <cli/BuildShortOptions.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <optional>

namespace {

using namespace rtpproc;
using rtpproctest::Load;
using rtpproctest::StageRun;

// inet_addr returns network byte order, the same order the settings store, so expected addresses
// compare directly.
std::uint32_t Ip(const char *dotted) { return inet_addr(dotted); }

TEST(LongOptions, GiveTheShortOptionString) {
  // The short string lists each option letter, with a colon after each that takes an argument, so
  // adding or removing an option changes both expectations.
  EXPECT_EQ(LongOptions().size(), 28u);
  EXPECT_EQ(cli::BuildShortOptions(LongOptions()),
            "Vhi:p:I:P:B:G:t:F:b:f:c:j:D:N:O:a:m:RSw:s:rd:T:vX:");
}

// With no environment and no options, every field keeps its default, and nothing is logged,
// printed or collected as a startup message.
TEST(LoadSettings, DefaultsWithoutEnvironmentAndOptions) {
  StageRun run = Load({}, {});
  ASSERT_FALSE(run.status);
  const ProcessorSettings &p = run.settings.processor;
  EXPECT_EQ(p.srcIp, 0u);
  EXPECT_FALSE(p.srcLivewire);
  EXPECT_EQ(p.srcPort, 5000);
  EXPECT_EQ(p.dstIp, 0u);
  EXPECT_FALSE(p.dstLivewire);
  EXPECT_EQ(p.dstPort, 5004);
  EXPECT_EQ(p.bindIp, 0u);
  EXPECT_EQ(p.outBindIp, 0u);
  EXPECT_EQ(p.payloadType, 96);
  EXPECT_EQ(p.sampleFormat, SAMPLE_FORMAT_S16_BE);
  EXPECT_EQ(p.framesPerPacket, 0);
  EXPECT_EQ(p.channelCount, 2);
  EXPECT_EQ(p.jsonPort, 0);
  EXPECT_EQ(p.httpPort, 0);
  EXPECT_EQ(p.httpsPort, 0);
  EXPECT_EQ(p.verbosity, plog::info);
  EXPECT_EQ(p.storePath, "/usr/share/tarnix/lumatrek");
  EXPECT_EQ(p.mode, ProcessorMode::rtp);
  EXPECT_EQ(p.testType, -1);
  EXPECT_EQ(p.durationSeconds, -1);
  EXPECT_FALSE(p.auxRequested);
  const ElectionSettings &e = run.settings.election;
  EXPECT_EQ(e.leaseName, "");
  EXPECT_EQ(e.leaseDuration, "3s");
  EXPECT_EQ(e.renewDeadline, "2s");
  EXPECT_EQ(e.retryPeriod, "1s");
  EXPECT_FALSE(e.waitForCreate);
  EXPECT_EQ(e.waitOnStartSec, 0);
  EXPECT_TRUE(run.settings.startupMessages.empty());
  EXPECT_TRUE(run.log.empty());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// One accepted case: a name for the failure trace, the environment and arguments to load, and a
// check run on the loaded settings.
struct SettingsCase {
  const char *name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::function<void(const ProgramSettings &)> check;
};

// Environment and option numbers follow different rules. RTP_SRC_PORT=70000 keeps the low 16 bits
// (70000 - 65536 = 4464), while -p 70000 saturates at 65535 and -p abc gives 0. -t, -c and
// RTP_PAYLOAD keep the low 8 bits (352 - 256 = 96, 258 - 256 = 2, 353 - 256 = 97). -b changes the
// format only for 2, 3 or 4.
const SettingsCase kAcceptedCases[] = {
    {"empty STATE_DIR counts",
     {{"STATE_DIR", ""}},
     {},
     [](auto &s) { EXPECT_EQ(s.processor.storePath, ""); }},
    {"-D wins over STATE_DIR",
     {{"STATE_DIR", "/env"}},
     {"-D", "/opt"},
     [](auto &s) { EXPECT_EQ(s.processor.storePath, "/opt"); }},
    {"RTP_SRC_PORT wraps at 16 bits",
     {{"RTP_SRC_PORT", "70000"}},
     {},
     [](auto &s) { EXPECT_EQ(s.processor.srcPort, 4464); }},
    {"-p saturates at 16 bits",
     {},
     {"-p", "70000"},
     [](auto &s) { EXPECT_EQ(s.processor.srcPort, 65535); }},
    {"-p without a number gives 0",
     {},
     {"-p", "abc"},
     [](auto &s) { EXPECT_EQ(s.processor.srcPort, 0); }},
    {"-P ignores trailing text",
     {},
     {"--dstport", " 6004xyz"},
     [](auto &s) { EXPECT_EQ(s.processor.dstPort, 6004); }},
    {"empty environment values are unset",
     {{"RTP_SRC_PORT", ""}, {"PROC_PORT", ""}},
     {},
     [](auto &s) {
       // An empty value counts as unset, so the port keeps its 5000 default and no ENV message is
       // collected.
       EXPECT_EQ(s.processor.srcPort, 5000);
       EXPECT_TRUE(s.startupMessages.empty());
     }},
    {"-t keeps the low 8 bits",
     {},
     {"-t", "352"},
     [](auto &s) { EXPECT_EQ(s.processor.payloadType, 96); }},
    {"RTP_PAYLOAD keeps the low 8 bits",
     {{"RTP_PAYLOAD", "353"}},
     {},
     [](auto &s) { EXPECT_EQ(s.processor.payloadType, 97); }},
    {"-c keeps the low 8 bits",
     {},
     {"-c", "258"},
     [](auto &s) { EXPECT_EQ(s.processor.channelCount, 2); }},
    {"-b 3 picks 24 bits",
     {},
     {"-b", "3"},
     [](auto &s) { EXPECT_EQ(s.processor.sampleFormat, SAMPLE_FORMAT_S24_BE); }},
    {"-b 4 picks 32 bits",
     {},
     {"-b", "4"},
     [](auto &s) { EXPECT_EQ(s.processor.sampleFormat, SAMPLE_FORMAT_S32_BE); }},
    {"-b 5 leaves the format",
     {},
     {"-F", "F32_LE", "-b", "5"},
     [](auto &s) { EXPECT_EQ(s.processor.sampleFormat, SAMPLE_FORMAT_F32_LE); }},
    {"-b 1 leaves the format",
     {},
     {"-F", "F32_LE", "-b", "1"},
     [](auto &s) { EXPECT_EQ(s.processor.sampleFormat, SAMPLE_FORMAT_F32_LE); }},
    {"RTP_BYTES_PER_WORD 4",
     {{"RTP_BYTES_PER_WORD", "4"}},
     {},
     [](auto &s) { EXPECT_EQ(s.processor.sampleFormat, SAMPLE_FORMAT_S32_BE); }},
    {"RTP_BYTES_PER_WORD other gives 16 bits",
     {{"RTP_BYTES_PER_WORD", "7"}},
     {"-b", "3", "-b", "9"},
     [](auto &s) { EXPECT_EQ(s.processor.sampleFormat, SAMPLE_FORMAT_S24_BE); }},
    {"RTP_SAMPLE_FORMAT is read after RTP_BYTES_PER_WORD",
     {{"RTP_BYTES_PER_WORD", "3"}, {"RTP_SAMPLE_FORMAT", "S32_LE"}},
     {},
     [](auto &s) { EXPECT_EQ(s.processor.sampleFormat, SAMPLE_FORMAT_S32_LE); }},
    {"PROC_VERB and two -v",
     {{"PROC_VERB", "-vv"}},
     {"-v", "--verbose"},
     [](auto &s) { EXPECT_EQ(s.processor.verbosity, 8); }},
    {"eight -v stop at 10",
     {},
     {"-vvvvvvvv"},
     [](auto &s) { EXPECT_EQ(s.processor.verbosity, 10); }},
    {"PROC_VERB -vvvvvv",
     {{"PROC_VERB", "-vvvvvv"}},
     {"-v"},
     [](auto &s) { EXPECT_EQ(s.processor.verbosity, 10); }},
    {"WAITFORCREATE is case-sensitive",
     {{"LEADERELECTION_WAITFORCREATE", "FALSE"}},
     {},
     [](auto &s) { EXPECT_TRUE(s.election.waitForCreate); }},
    {"WAITFORCREATE false",
     {{"LEADERELECTION_WAITFORCREATE", "false"}},
     {},
     [](auto &s) { EXPECT_FALSE(s.election.waitForCreate); }},
    {"WAITFORCREATE no",
     {{"LEADERELECTION_WAITFORCREATE", "no"}},
     {},
     [](auto &s) { EXPECT_FALSE(s.election.waitForCreate); }},
    {"WAITFORCREATE 0, VERBOSE yes",
     {{"LEADERELECTION_WAITFORCREATE", "0"}, {"LEADERELECTION_VERBOSE", "yes"}},
     {},
     [](auto &s) {
       // false, no and 0 turn waitForCreate off; FALSE does not, because the match is
       // case-sensitive.
       EXPECT_FALSE(s.election.waitForCreate);
       EXPECT_TRUE(s.election.verbose);
     }},
    {"key=value pairs in order",
     {},
     {"-a", "k=", "-a", "x=1=2", "-m", "title=A", "--param", "k=v"},
     [](auto &s) {
       // Each -a or --param splits at its first = only, so x=1=2 keeps 1=2 as the value. An empty
       // value is allowed, and a repeated key is kept in order rather than replaced.
       EXPECT_EQ(s.processor.parameters, (KeyValueList{{"k", ""}, {"x", "1=2"}, {"k", "v"}}));
       // -m fills a separate metadata list.
       EXPECT_EQ(s.processor.metadata, (KeyValueList{{"title", "A"}}));
     }},
    {"-X takes the first word",
     {},
     {"-X", "  meter extra words"},
     [](auto &s) {
       // -X skips leading blanks and keeps only the first word as the auxiliary name.
       EXPECT_TRUE(s.processor.auxRequested);
       EXPECT_EQ(s.processor.auxName, "meter");
     }},
    {"-r then -T",
     {},
     {"-r", "-T", "2"},
     [](auto &s) {
       // -T selects test mode and -r raw mode, and whichever comes last wins; the test type stays
       // 2 in both orders.
       EXPECT_EQ(s.processor.mode, ProcessorMode::test);
       EXPECT_EQ(s.processor.testType, 2);
     }},
    {"-T then -r",
     {},
     {"-T", "2", "-r"},
     [](auto &s) {
       EXPECT_EQ(s.processor.mode, ProcessorMode::raw);
       EXPECT_EQ(s.processor.testType, 2);
     }},
    {"-i clears a Livewire RTP_SRC_IP",
     {{"RTP_SRC_IP", "1000"}},
     {"-i", "10.1.2.3"},
     [](auto &s) {
       // A later -i replaces the environment's Livewire channel with a plain IP and clears the
       // Livewire flag.
       EXPECT_EQ(s.processor.srcIp, Ip("10.1.2.3"));
       EXPECT_FALSE(s.processor.srcLivewire);
     }},
    {"-I takes a Livewire channel",
     {},
     {"-I", "2000"},
     [](auto &s) {
       EXPECT_EQ(s.processor.dstIp, Ip("239.192.7.208"));
       EXPECT_TRUE(s.processor.dstLivewire);
     }},
    {"bind addresses by IP and interface",
     {{"RTP_BIND_IP", "lo"}},
     {"-G", "127.0.0.2"},
     [](auto &s) {
       // An interface name resolves to that interface's address, here loopback's 127.0.0.1.
       EXPECT_EQ(s.processor.bindIp, Ip("127.0.0.1"));
       EXPECT_EQ(s.processor.outBindIp, Ip("127.0.0.2"));
     }},
    {"web ports, files, flags and durations",
     {},
     {"-w", "8080", "-s", "4294967295", "-j", "5011", "-N", "st", "-O", "air", "-R", "-S", "-d",
      "30", "-f", "480", "ignored-word"},
     [](auto &s) {
       // The trailing ignored-word is a plain argument and changes nothing.
       const ProcessorSettings &p = s.processor;
       EXPECT_EQ(p.httpPort, 8080);
       // 4294967295 is the all-ones 32-bit pattern, which as a signed int is -1.
       EXPECT_EQ(p.httpsPort, -1);
       EXPECT_EQ(p.jsonPort, 5011);
       EXPECT_EQ(p.stateFilename, "st");
       EXPECT_EQ(p.stateOnAir, "air");
       EXPECT_TRUE(p.storageReadOnly);
       EXPECT_TRUE(p.stateReadOnly);
       EXPECT_EQ(p.durationSeconds, 30);
       EXPECT_EQ(p.framesPerPacket, 480);
     }},
    {"election texts and seconds",
     {{"LEADERELECTION_LEASENAME", "lease"},
      {"LEADERELECTION_NAMESPACE", "ns"},
      {"LEADERELECTION_IFACE_IP", "eth0"},
      {"LEADERELECTION_LEASEDURATION", "9s"},
      {"LEADERELECTION_RENEWDEADLINE", "5s"},
      {"LEADERELECTION_RETRYPERIOD", "100ms"},
      {"LEADERELECTION_WAITONSTART_SEC", "-2"},
      {"LEADERELECTION_WAITONQUIT_SEC", "4x"}},
     {},
     [](auto &s) {
       // Election durations are kept as text, so 100ms stays 100ms.
       const ElectionSettings &e = s.election;
       EXPECT_EQ(e.leaseName, "lease");
       EXPECT_EQ(e.leaseNamespace, "ns");
       EXPECT_EQ(e.interfaceName, "eth0");
       EXPECT_EQ(e.leaseDuration, "9s");
       EXPECT_EQ(e.renewDeadline, "5s");
       EXPECT_EQ(e.retryPeriod, "100ms");
       // A negative start wait is kept as given.
       EXPECT_EQ(e.waitOnStartSec, -2);
       // 4x reads as 4, because trailing text after the digits is dropped.
       EXPECT_EQ(e.waitOnQuitSec, 4);
     }},
};

// Each accepted case must load with no exit status and nothing on standard error before its own
// check runs. SCOPED_TRACE names the case that fails.
TEST(LoadSettings, AcceptedCases) {
  for (const SettingsCase &c : kAcceptedCases) {
    SCOPED_TRACE(c.name);
    StageRun run = Load(c.env, c.args);
    EXPECT_FALSE(run.status);
    EXPECT_EQ(run.err, "");
    c.check(run.settings);
  }
}

// The expected order is neither the map's alphabetical order nor the listed order, so this shows
// the messages follow the loader's own table. Adjusted values show both forms, such as ' 480abc ->
// 480' and '258 -> 2'.
TEST(LoadSettings, StartupMessagesFollowTheEnvironmentTable) {
  StageRun run = Load(
      {
          {"LEADERELECTION_WAITONQUIT_SEC", "3"},
          {"LEADERELECTION_WAITONSTART_SEC", " 12s"},
          {"LEADERELECTION_VERBOSE", "no"},
          {"LEADERELECTION_WAITFORCREATE", "1"},
          {"LEADERELECTION_RETRYPERIOD", "1s"},
          {"LEADERELECTION_RENEWDEADLINE", "2s"},
          {"LEADERELECTION_LEASEDURATION", "3s"},
          {"LEADERELECTION_IFACE_IP", "eth0"},
          {"LEADERELECTION_NAMESPACE", "ns"},
          {"LEADERELECTION_LEASENAME", "lease"},
          {"PROC_VERB", "loud"},
          {"HTTPS_PORT", "8443"},
          {"HTTP_PORT", "8080"},
          {"PROC_PORT", "5011"},
          {"RTP_CHANNELS", "258"},
          {"RTP_FRAMES", " 480abc"},
          {"RTP_SAMPLE_FORMAT", "S24_BE"},
          {"RTP_BYTES_PER_WORD", "4"},
          {"RTP_PAYLOAD", "97"},
          {"RTP_DEST_PORT", "5006"},
          {"RTP_DEST_IP", "239.4.27.1"},
          {"RTP_SRC_PORT", "5002"},
          {"RTP_OUT_BIND_IP", "127.0.0.1"},
          {"RTP_BIND_IP", "0"},
          {"RTP_SRC_IP", "1000"},
          {"STATE_DIR", "/tmp/state"},
      },
      {});
  ASSERT_FALSE(run.status);
  // Channel 1000 is 3 * 256 + 232, giving 239.192.3.232. RTP_BIND_IP=0 has no message because
  // channel 0 means no address and adds no description.
  EXPECT_EQ(run.settings.startupMessages, (StartupMessages{
                                              "ENV RTP source 239.192.3.232 (LW channel 1000)",
                                              "ENV RTP out bind IP (IP) 127.0.0.1",
                                              "ENV RTP source port 5002",
                                              "ENV RTP dest (IP) 239.4.27.1",
                                              "ENV RTP dest port 5006",
                                              "ENV RTP payload 97",
                                              "ENV RTP bytes per word 4",
                                              "ENV RTP sample format S24_BE",
                                              "ENV RTP frames  480abc -> 480",
                                              "ENV RTP channels 258 -> 2",
                                              "ENV proc port 5011",
                                              "ENV http port 8080",
                                              "ENV https port 8443",
                                              "ENV PROC_VERB loud",
                                              "ENV LEADERELECTION_LEASENAME lease",
                                              "ENV LEADERELECTION_NAMESPACE ns",
                                              "ENV LEADERELECTION_IFACE_IP eth0",
                                              "ENV LEADERELECTION_LEASEDURATION 3s",
                                              "ENV LEADERELECTION_RENEWDEADLINE 2s",
                                              "ENV LEADERELECTION_RETRYPERIOD 1s",
                                              "ENV LEADERELECTION_WAITFORCREATE true",
                                              "ENV LEADERELECTION_VERBOSE false",
                                              "ENV LEADERELECTION_WAITONSTART_SEC 12 seconds",
                                              "ENV LEADERELECTION_WAITONQUIT_SEC 3 seconds",
                                          }));
  // An unknown PROC_VERB warns at once and falls back to INFO.
  EXPECT_EQ(run.log, (std::vector<std::string>{"WARN  ENV PROC_VERB unknown loud"}));
  EXPECT_EQ(run.settings.processor.verbosity, plog::info);
  // RTP_SAMPLE_FORMAT is applied after RTP_BYTES_PER_WORD, so S24_BE wins over the 4-byte width.
  EXPECT_EQ(run.settings.processor.sampleFormat, SAMPLE_FORMAT_S24_BE);
}

// One failing load: its environment and arguments, plus the exact log lines and standard error
// text expected.
struct FailureCase {
  const char *name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::vector<std::string> log;
  std::string err;
};

// A Livewire channel for a bind address is refused. From the environment it ends silently, before
// -h is read; as the -B option it logs 'Bad parameter'. Refused environment addresses log with
// their ENV label. A missing argument is reported like an unknown option, and an unknown long
// option shows an empty letter. 999999999999 exceeds 32 bits, so it is no channel and fails as a
// host name.
const FailureCase kFailureCases[] = {
    {"Livewire RTP_BIND_IP ends without a line", {{"RTP_BIND_IP", "1000"}}, {"-h"}, {}, ""},
    {"Livewire RTP_OUT_BIND_IP ends without a line", {{"RTP_OUT_BIND_IP", "7"}}, {}, {}, ""},
    {"refused RTP_BIND_IP",
     {{"RTP_BIND_IP", "no-such-host.invalid"}},
     {},
     {"ERROR ENV RTP bind IP 'no-such-host.invalid' is invalid"},
     ""},
    {"refused RTP_SRC_IP before -V",
     {{"RTP_SRC_IP", "bad host!"}},
     {"-V"},
     {"ERROR ENV RTP source 'bad host!' is invalid"},
     ""},
    {"refused RTP_DEST_IP",
     {{"RTP_DEST_IP", "1.2.3.4.5"}},
     {},
     {"ERROR ENV RTP dest '1.2.3.4.5' is invalid"},
     ""},
    {"unknown RTP_SAMPLE_FORMAT",
     {{"RTP_SAMPLE_FORMAT", "S20_LE"}},
     {},
     {"ERROR Invalid Sample Format S20_LE"},
     ""},
    {"unknown -F", {}, {"-F", "s16_be"}, {"ERROR Invalid Sample Format s16_be"}, ""},
    {"unknown option", {}, {"-Z"}, {}, " option Z is unknown\n"},
    {"missing argument", {}, {"-p"}, {}, " option p is unknown\n"},
    {"missing argument of a long option", {}, {"--srcport"}, {}, " option p is unknown\n"},
    {"unknown long option", {}, {"--nope"}, {}, " option  is unknown\n"},
    {"-a without =", {}, {"-a", "gain"}, {}, " option a needs key=value format\n"},
    {"empty -m", {}, {"-m", ""}, {}, " option m needs key=value format\n"},
    {"refused -i",
     {},
     {"-i", "no-such-host.invalid"},
     {"ERROR Bad parameter -i no-such-host.invalid"},
     ""},
    {"refused -I", {}, {"-I", "999999999999"}, {"ERROR Bad parameter -I 999999999999"}, ""},
    {"Livewire -B", {}, {"-B", "1000"}, {"ERROR Bad parameter -B 1000"}, ""},
    {"refused -G",
     {},
     {"-G", "not-an-interface-x"},
     {"ERROR Bad parameter -G not-an-interface-x"},
     ""},
};

// Every failure must end with status 1, exactly the expected log and standard error text, and
// nothing on standard output.
TEST(LoadSettings, FailuresEndWithStatusOne) {
  for (const FailureCase &c : kFailureCases) {
    SCOPED_TRACE(c.name);
    StageRun run = Load(c.env, c.args);
    EXPECT_EQ(run.status, std::optional<int>(1));
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// -V and -h end the load with status 0 and leave later options unread, so the -Z after them raises
// no error.
TEST(LoadSettings, OptionsAfterHelpOrVersionAreNotRead) {
  StageRun version = Load({}, {"-V", "-Z"});
  EXPECT_EQ(version.status, std::optional<int>(0));
  // The version line is printed on standard output, built from the library's version text.
  EXPECT_EQ(version.out, std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion() + "\n");
  EXPECT_EQ(version.err, "");

  // Help shows the values read before it: -p 6000 comes before -h, so the help text shows 6000
  // instead of the environment's 5002.
  StageRun before = Load({{"RTP_SRC_PORT", "5002"}}, {"-p", "6000", "-h", "-Z"});
  EXPECT_EQ(before.status, std::optional<int>(0));
  EXPECT_NE(before.out.find("(default: RTP_SRC_PORT=6000)\n"), std::string::npos);
  EXPECT_EQ(before.err, "");

  // With --help first, the later -p is never read, so both the help text and the settings keep the
  // environment's 5002.
  StageRun after = Load({{"RTP_SRC_PORT", "5002"}}, {"--help", "-p", "6000"});
  EXPECT_EQ(after.status, std::optional<int>(0));
  EXPECT_NE(after.out.find("(default: RTP_SRC_PORT=5002)\n"), std::string::npos);
  EXPECT_EQ(after.settings.processor.srcPort, 5002);
}

} // namespace
