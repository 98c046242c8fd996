/*
 * Checks that LogRtpSummary writes one verbose line for each setting that is set, in a fixed
 * order, and leaves out the ones that are not. Each table case pairs settings and an output
 * payload type with the exact lines captured through LogCapture.
 */
#include "rtpproc/RtpSummary.h"

#include "testsupport/LogCapture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::LogCapture;

namespace {

using namespace rtpproc;

// Gives the address in network byte order, the form in_addr's s_addr holds and the settings
// compare against.
std::uint32_t Address(const char *dotted) {
  in_addr address{};
  inet_aton(dotted, &address);
  return address.s_addr;
}

TEST(LogRtpSummary, ShowsWhatIsSetInOrder) {
  ProcessorSettings everything;
  everything.srcIp = Address("239.192.3.232");
  everything.bindIp = Address("10.0.0.5");
  everything.dstIp = Address("239.192.7.208");
  everything.outBindIp = Address("10.0.0.6");
  everything.dstPort = 5006;
  everything.sampleFormat = SAMPLE_FORMAT_S24_BE;
  everything.payloadType = 97;
  everything.framesPerPacket = 48;

  // Both ports at zero: the expected lines show that a zero port drops its port line.
  ProcessorSettings nothing;
  nothing.srcPort = 0;
  nothing.dstPort = 0;

  const struct {
    const char *name;
    ProcessorSettings settings;
    // When this differs from the settings' payloadType (96 against 97), separate input and output
    // payload lines appear. When it is equal (96 against the default 96) or 0, as in the defaults
    // case, a single "Using payload" line appears.
    std::uint8_t outputPayloadType;
    std::vector<std::string> lines;
  } cases[] = {
      {"defaults",
       ProcessorSettings{},
       0,
       {"VERB  Using RTP source port 5000", "VERB  Using RTP dest   port 5004",
        "VERB  Using sample format S16_BE", "VERB  Using payload 96",
        "VERB  Using sample rate 48000"}},
      {"everything set, another output payload type",
       everything,
       96,
       {"VERB  Using RTP source ip   239.192.3.232", "VERB    Bind input RTP ip   10.0.0.5",
        "VERB  Using RTP source port 5000", "VERB  Using RTP dest   ip   239.192.7.208",
        "VERB    Bind output RTP ip   10.0.0.6", "VERB  Using RTP dest   port 5006",
        "VERB  Using sample format S24_BE", "VERB  Using input payload 97",
        "VERB  Using output payload 96", "VERB  Using send frames 48",
        "VERB  Using sample rate 48000"}},
      {"no ports, output payload type equal to the input's",
       nothing,
       96,
       {"VERB  Using sample format S16_BE", "VERB  Using payload 96",
        "VERB  Using sample rate 48000"}},
  };
  // A fresh capture per case keeps one case's lines out of the next, and the name tells which case
  // failed.
  for (const auto &c : cases) {
    LogCapture<> log;
    LogRtpSummary(c.settings, c.outputPayloadType);
    EXPECT_EQ(log.Texts(), c.lines) << c.name;
  }
}

} // namespace
