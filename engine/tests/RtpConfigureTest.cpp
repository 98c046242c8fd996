// Configuration, construction and set-up failures of the RTP engine; no stream flows here.
#include "engine/IPv4Text.h"
#include "engine/RtpEngine.h"

#include "RtpEngineFixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace engine;

using namespace rtptest;

// Configure never needs a library process.
InstanceFactory BareFactory() {
  // The hint is ignored and each call returns a default-constructed instance, so construction and
  // Configure can be driven without any processing behind them.
  return [](std::uint32_t) { return std::make_shared<ProcessingInstance>(); };
}

// One table row: Configure's arguments, the code it must return (0 when accepted, 1 when rejected
// in this table), the settled values and the exact lines expected on each log channel.
struct ConfigureCase {
  const char *name;
  std::uint8_t channels;
  SampleFormat format;
  std::uint8_t payloadIn;
  std::uint8_t payloadOut;
  std::int32_t rate;
  std::uint16_t frames;
  int result;
  // Settled values; checked only when the configuration was accepted.
  SampleFormat settledFormat;
  std::uint8_t settledPayloadOut;
  std::uint16_t settledFrames;
  std::vector<LogLine> console;
  // Empty by default, so only a row that expects realtime output (UnknownFormat) has to give it.
  std::vector<LogLine> realtime = {};
};

// Lets gtest name a failing row by its case name instead of dumping the struct's bytes.
void PrintTo(const ConfigureCase &c, std::ostream *out) { *out << c.name; }

class RtpConfigureTest : public testing::TestWithParam<ConfigureCase> {
protected:
  LogWatch<0> console;
  LogWatch<1> realtime;
};

// Only Configure's lines are compared: console.Clear() drops whatever the constructor logged on
// channel 0 (such as the "Will alert" line), while the realtime watch keeps everything since the
// fixture was built.
TEST_P(RtpConfigureTest, ChecksAndSettlesTheStream) {
  const ConfigureCase &c = GetParam();
  RtpEngine engine(BareFactory());
  console.Clear();
  EXPECT_EQ(engine.Configure(kLoopback, 5004, kLoopback2, 5006, c.channels, c.format, c.payloadIn,
                             c.payloadOut, c.rate, c.frames, 0, 0),
            c.result);
  EXPECT_EQ(console.Lines(), c.console);
  EXPECT_EQ(realtime.Lines(), c.realtime);
  // A rejected configuration is judged only by its return code and its log lines.
  if (c.result != 0) {
    return;
  }
  const RtpStreamConfig &config = engine.Config();
  // These hold for every accepted row, even Payload10, which passed 1 channel and 96000 Hz and
  // still settles as stereo at 48000.
  EXPECT_EQ(config.streamChannels, 2u);
  EXPECT_FALSE(config.monoStream);
  EXPECT_EQ(config.sampleRate, 48000);
  EXPECT_EQ(config.sampleFormat, c.settledFormat);
  EXPECT_EQ(config.payloadTypeIn, c.payloadIn);
  // With payloadOut 0 the settled value is payloadIn (10, 96, 97); PayloadOutGiven keeps its own
  // 98.
  EXPECT_EQ(config.payloadTypeOut, c.settledPayloadOut);
  // 0 stays 0; too many frames are cut to 360, 240 or 180, and each limit is 1440 bytes of stereo
  // frames: 360×2×2, 240×2×3, 180×2×4.
  EXPECT_EQ(config.framesPerPacket, c.settledFrames);
  EXPECT_EQ(config.listenAddress, kLoopback);
  EXPECT_EQ(config.sourcePort, 5004u);
  EXPECT_EQ(config.destinationAddress, kLoopback2);
  EXPECT_EQ(config.destinationPort, 5006u);
}

// Short names so the table rows stay readable.
constexpr SampleFormat S16 = SAMPLE_FORMAT_S16_BE;
constexpr SampleFormat S24 = SAMPLE_FORMAT_S24_BE;
constexpr SampleFormat S32 = SAMPLE_FORMAT_S32_BE;

// Expected log lines at plog's error and warning severities.
LogLine Error(std::string text) { return {plog::error, std::move(text)}; }
LogLine Warning(std::string text) { return {plog::warning, std::move(text)}; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RtpConfigureTest,
    testing::Values(
        // name, channels, format, pt in, pt out, rate, frames -> result, format, pt out, frames
        // Payload 10 is stereo L16 at 44100 Hz whatever was given; the rate is only logged.
        ConfigureCase{"Payload10", 1, S24, 10, 0, 96000, 0, 0, S16, 10, 0,
                      {Error("Sample Rate mismatch ! 44100. Must be 48000")}},
        ConfigureCase{"Payload11", 2, S24, 11, 0, 48000, 0, 1, S16, 11, 0,
                      {Error("Nb Channels mismatch ! 1. Must be 2")}},
        ConfigureCase{"Mono", 1, S16, 96, 0, 48000, 0, 1, S16, 96, 0,
                      {Error("Nb Channels mismatch ! 1. Must be 2")}},
        ConfigureCase{"SixChannels", 6, S24, 97, 0, 48000, 0, 1, S24, 97, 0,
                      {Error("Nb Channels mismatch ! 6. Must be 2")}},
        ConfigureCase{"Rate44100", 2, S24, 97, 0, 44100, 0, 0, S24, 97, 0,
                      {Error("Sample Rate mismatch ! 44100. Must be 48000")}},
        ConfigureCase{"PayloadOutGiven", 2, S24, 97, 98, 48000, 0, 0, S24, 98, 0, {}},
        ConfigureCase{"Frames400At16Bit", 2, S16, 96, 0, 48000, 400, 0, S16, 96, 360,
                      {Warning("RTP frames too high (400). Truncated to 360")}},
        ConfigureCase{"Frames360At16Bit", 2, S16, 96, 0, 48000, 360, 0, S16, 96, 360, {}},
        ConfigureCase{"Frames360At24Bit", 2, S24, 96, 0, 48000, 360, 0, S24, 96, 240,
                      {Warning("RTP frames too high (360). Truncated to 240")}},
        ConfigureCase{"Frames360At32Bit", 2, S32, 96, 0, 48000, 360, 0, S32, 96, 180,
                      {Warning("RTP frames too high (360). Truncated to 180")}},
        ConfigureCase{"Frames241At24Bit", 2, S24, 96, 0, 48000, 241, 0, S24, 96, 240,
                      {Warning("RTP frames too high (241). Truncated to 240")}},
        // A format the engine cannot size would leave it unable to count frames.
        ConfigureCase{"UnknownFormat", 2, static_cast<SampleFormat>(9), 96, 0, 48000, 0, 1, S16,
                      96, 0, {}, {Error("  unhandled format of audio")}}),
    [](const testing::TestParamInfo<ConfigureCase> &info) { return info.param.name; });
// clang-format on

struct AlertCase {
  const char *name;
  const char *value; // null = unset
  LogLine line;
};

void PrintTo(const AlertCase &c, std::ostream *out) { *out << c.name; }

class RtpAlertDelayTest : public testing::TestWithParam<AlertCase> {
protected:
  LogWatch<0> console;
};

// The environment is read while the engine is built, so the guard is made first; only lines
// starting with "Will alert" are kept, and exactly one must match.
TEST_P(RtpAlertDelayTest, ReadAtConstruction) {
  const AlertCase &c = GetParam();
  const ScopedEnv env("ALERT_HANDLE_PACKET_DELAY_MS", c.value);
  const RtpEngine engine(BareFactory());
  std::vector<LogLine> lines;
  for (const LogLine &line : console.Lines()) {
    // rfind at position 0 tests for a prefix: it can only match at the start of the message.
    if (line.message.rfind("Will alert", 0) == 0) {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(lines, std::vector<LogLine>{c.line});
}

const std::string kAlert = "Will alert if handling packet takes more than ";

// Unset or empty gives the 50 ms default at verbose5 with a hint; 1 to 1000 is taken, with leading
// digits read, so "7ms" gives 7; 0, 2000, -5 and "abc" fall back to 50 ms at info.
INSTANTIATE_TEST_SUITE_P(
    Table, RtpAlertDelayTest,
    testing::Values(
        AlertCase{"Unset",
                  nullptr,
                  {plog::verbose5,
                   kAlert + "50 ms (define ALERT_HANDLE_PACKET_DELAY_MS to change this)"}},
        AlertCase{"Empty",
                  "",
                  {plog::verbose5,
                   kAlert + "50 ms (define ALERT_HANDLE_PACKET_DELAY_MS to change this)"}},
        AlertCase{"Twenty", "20", {plog::info, kAlert + "20 ms"}},
        AlertCase{"LeadingNumber", "7ms", {plog::info, kAlert + "7 ms"}},
        AlertCase{"Largest", "1000", {plog::info, kAlert + "1000 ms"}},
        AlertCase{"Zero", "0", {plog::info, kAlert + "50 ms"}},
        AlertCase{"TooLarge", "2000", {plog::info, kAlert + "50 ms"}},
        AlertCase{"Negative", "-5", {plog::info, kAlert + "50 ms"}},
        AlertCase{"NoDigits", "abc", {plog::info, kAlert + "50 ms"}}),
    [](const testing::TestParamInfo<AlertCase> &info) { return info.param.name; });

TEST(FormatIPv4Test, DottedDecimalMostSignificantFirst) {
  EXPECT_STREQ(FormatIPv4(0).c_str(), "0.0.0.0");
  EXPECT_STREQ(FormatIPv4(0x7f000001).c_str(), "127.0.0.1");
  EXPECT_STREQ(FormatIPv4(0xef010203).c_str(), "239.1.2.3");
  EXPECT_STREQ(FormatIPv4(0xffffffff).c_str(), "255.255.255.255");
}

class RtpSetUpFailureTest : public testing::Test {
protected:
  LogWatch<0> console;
  LogWatch<1> realtime;
  // Each test gets its own loopback address and a free port pair, so tests running at once do not
  // collide.
  std::uint32_t listen = OwnLoopback();
  std::uint16_t port = FreeUdpPortPair();
};

// Configuring succeeds without an instance, but Run then returns -1 before any receiver is
// created, which the absence of a " Create RTP receiver" line shows.
TEST_F(RtpSetUpFailureTest, NoInstanceRunsNothing) {
  RtpEngine engine([](std::uint32_t) { return nullptr; });
  EXPECT_FALSE(engine.Instance());
  ASSERT_EQ(engine.Configure(listen, port, kLoopback, port, 2, S16, 96, 0, 48000, 0, 0, 0), 0);
  QuitFlag quit{0};
  EXPECT_EQ(engine.Run(&quit), -1);
  EXPECT_TRUE(console.StartingWith(" Create RTP receiver").empty());
}

// The constructor calls the factory itself, so an exception thrown there leaves the constructor
// and no engine exists.
TEST_F(RtpSetUpFailureTest, FactoryExceptionLeavesTheConstructor) {
  EXPECT_THROW(RtpEngine([](std::uint32_t) -> std::shared_ptr<ProcessingInstance> {
                 throw std::runtime_error("no instance");
               }),
               std::runtime_error);
}

// listen 0 means the fixture's own address; outputBind is passed as Configure's last argument;
// fatal is the prefix the single fatal line must start with.
struct SetUpCase {
  const char *name;
  std::uint32_t listen; // 0 = the test's own
  std::uint32_t outputBind;
  const char *fatal;
};

void PrintTo(const SetUpCase &c, std::ostream *out) { *out << c.name; }

class RtpSessionFailureTest : public RtpSetUpFailureTest,
                              public testing::WithParamInterface<SetUpCase> {};

TEST_P(RtpSessionFailureTest, SessionThatCannotBeMadeEndsTheRun) {
  const SetUpCase &c = GetParam();
  RtpEngine engine(BareFactory());
  ASSERT_EQ(engine.Configure(c.listen != 0 ? c.listen : listen, port, kLoopback, 5004, 2, S16, 96,
                             0, 48000, 0, 0, c.outputBind),
            0);
  // The quit flag is never set: Run returns by itself, because the session cannot be created.
  QuitFlag quit{0};
  EXPECT_EQ(engine.Run(&quit), -1);
  const std::vector<std::string> fatal = console.Messages(plog::fatal);
  // Exactly one fatal line: the run stops at the first session that fails.
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].rfind(c.fatal, 0), 0u) << fatal[0];
}

// 192.0.2.1 (TEST-NET-1) is no address of this host, so nothing can bind to it.
INSTANTIATE_TEST_SUITE_P(
    Table, RtpSessionFailureTest,
    testing::Values(SetUpCase{"Receiver", 0xc0000201, 0, "ERROR: creating RTP receiver: "},
                    SetUpCase{"Sender", 0, 0xc0000201, "ERROR: creating RTP sender "}),
    [](const testing::TestParamInfo<SetUpCase> &info) { return info.param.name; });

} // namespace
