/*
 * Tests ParseAddress and ApplyLivewireRules. ParseAddress turns an address text into an IPv4
 * address and a Livewire flag; it appends a startup message when it is given a label and logs an
 * error when it refuses the text. ApplyLivewireRules forces ports, payload types and the sample
 * format when either side is a Livewire channel. Host names go through an injected resolver, so
 * the results do not depend on the machine's DNS. Each table case makes its own LogCapture, so the
 * log lines are compared for that case alone.
 */
#include "rtpproc/ParseAddress.h"

#include "rtpproc/LivewireRules.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

using testsupport::LogCapture;

namespace {

using namespace rtpproc;

// inet_addr gives the address in network byte order, the same form that DottedAddress prints back
// in the table test.
std::uint32_t IpOf(const char *dotted) { return inet_addr(dotted); }

// In each case, result is 0 for accepted and 1 for refused. messages appear only when a label is
// given. log holds the ERROR lines, which the cases show only for a refused text with a label.
struct AddressCase {
  std::string text;
  const char *label;
  int result;
  const char *address;
  bool livewire;
  std::vector<std::string> messages;
  std::vector<std::string> log;
};

const AddressCase kAddressCases[] = {
    {"1000",
     "ENV RTP source",
     0,
     "239.192.3.232",
     true,
     {"ENV RTP source 239.192.3.232 (LW channel 1000)"},
     {}},
    {"1000", nullptr, 0, "239.192.3.232", true, {}, {}},
    {"1", "L", 0, "239.192.0.1", true, {"L 239.192.0.1 (LW channel 1)"}, {}},
    {"2000", "L", 0, "239.192.7.208", true, {"L 239.192.7.208 (LW channel 2000)"}, {}},
    {"65536", "L", 0, "239.193.0.0", true, {"L 239.193.0.0 (LW channel 65536)"}, {}},
    // The channel is added modulo 2^32.
    {"4294967295",
     "L",
     0,
     "239.191.255.255",
     true,
     {"L 239.191.255.255 (LW channel 4294967295)"},
     {}},
    {"0", "ENV RTP source", 0, "0.0.0.0", false, {}, {}},
    {"", "ENV RTP source", 0, "0.0.0.0", false, {}, {}},
    {"239.4.27.1", "ENV RTP dest", 0, "239.4.27.1", false, {"ENV RTP dest (IP) 239.4.27.1"}, {}},
    {"239.4.27.1", nullptr, 0, "239.4.27.1", false, {}, {}},
    {"studio-host", "L", 0, "10.1.2.3", false, {"L (hostname) studio-host = 10.1.2.3"}, {}},
    {"lo", "L", 0, "127.0.0.1", false, {"L (interface) lo = 127.0.0.1"}, {}},
    // Past 32 bits a number is no channel; nothing else knows it either.
    {"4294967296", "L", 1, "0.0.0.0", false, {}, {"ERROR L '4294967296' is invalid"}},
    // Longer than the interface request's name field: refused, never cut.
    {"abcdefghijklmnopqrstuvwxyz0123456789",
     "ENV RTP bind IP",
     1,
     "0.0.0.0",
     false,
     {},
     {"ERROR ENV RTP bind IP 'abcdefghijklmnopqrstuvwxyz0123456789' is invalid"}},
    {"loXXXXXXXXXXXXX", "L", 1, "0.0.0.0", false, {}, {"ERROR L 'loXXXXXXXXXXXXX' is invalid"}},
    {"no-such-host.invalid",
     "ENV RTP bind IP",
     1,
     "0.0.0.0",
     false,
     {},
     {"ERROR ENV RTP bind IP 'no-such-host.invalid' is invalid"}},
    {"no-such-host.invalid", nullptr, 1, "0.0.0.0", false, {}, {}},
    {"12ab", nullptr, 1, "0.0.0.0", false, {}, {}},
};

// Host names resolve through this table only, never through the machine's resolver.
std::optional<std::uint32_t> TestHosts(const std::string &name) {
  if (name == "studio-host") {
    return IpOf("10.1.2.3");
  }
  return std::nullopt;
}

TEST(ParseAddress, Table) {
  for (const AddressCase &c : kAddressCases) {
    SCOPED_TRACE(c.text + " / " + (c.label ? c.label : "no label"));
    LogCapture<> capture;
    StartupMessages messages;
    std::uint32_t address = 0x01020304;
    bool livewire = true;
    EXPECT_EQ(ParseAddress(c.text, address, livewire, c.label, messages, TestHosts), c.result);
    EXPECT_EQ(DottedAddress(address), c.address);
    EXPECT_EQ(livewire, c.livewire);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(capture.Texts(), c.log);
  }
}

// Messages are appended after existing entries, never replacing them.
TEST(ParseAddress, AppendsAfterEarlierMessages) {
  StartupMessages messages{"first"};
  std::uint32_t address = 0;
  bool livewire = false;
  ASSERT_EQ(ParseAddress("10.0.0.1", address, livewire, "L", messages, TestHosts), 0);
  EXPECT_EQ(messages, (StartupMessages{"first", "L (IP) 10.0.0.1"}));
}

// Numbers, dotted addresses and the empty text are decided without the resolver. "lo" reaches the
// resolver too, although TestHosts does not know it and the table shows it accepted as an
// interface.
TEST(ParseAddress, OnlyNamesAreLookedUp) {
  std::vector<std::string> asked;
  const HostResolver resolver = [&](const std::string &name) {
    asked.push_back(name);
    return TestHosts(name);
  };
  StartupMessages messages;
  std::uint32_t address = 0;
  bool livewire = false;
  for (const char *text : {"", "0", "1000", "239.4.27.1", "studio-host", "lo"}) {
    // Only which texts reach the resolver counts here, not whether they are accepted.
    (void)ParseAddress(text, address, livewire, nullptr, messages, resolver);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"studio-host", "lo"}));
}

// The fields before want are inputs. wantOutputPayloadType is the return value of
// ApplyLivewireRules, which is 0 in every shown case whose destination is not Livewire.
struct LivewireCase {
  const char *name;
  bool srcLivewire;
  bool dstLivewire;
  std::uint16_t srcPort;
  std::uint16_t dstPort;
  std::uint8_t payloadType;
  SampleFormat format;
  // Expected afterwards:
  std::uint16_t wantSrcPort;
  std::uint16_t wantDstPort;
  std::uint8_t wantPayloadType;
  SampleFormat wantFormat;
  std::uint8_t wantOutputPayloadType;
  std::vector<std::string> log;
};

// A Livewire source forces the input port to 5004 and the payload type to 96, logging only the
// values it changes, as "source already right" shows. A Livewire destination forces the output
// port to 5004 and the format to S24_BE under the same rule, but it always logs the forced output
// payload type of 96. In "destination only" the input payload type stays 97 while 96 is returned.
const LivewireCase kLivewireCases[] = {
    {"neither",
     false,
     false,
     6000,
     6002,
     97,
     SAMPLE_FORMAT_S16_BE,
     6000,
     6002,
     97,
     SAMPLE_FORMAT_S16_BE,
     0,
     {}},
    {"source only",
     true,
     false,
     6000,
     6002,
     97,
     SAMPLE_FORMAT_S16_BE,
     5004,
     6002,
     96,
     SAMPLE_FORMAT_S16_BE,
     0,
     {"VERB  Livewire input: force port to 5004",
      "VERB  Livewire: force input payload_type to 96"}},
    {"source already right",
     true,
     false,
     5004,
     6002,
     96,
     SAMPLE_FORMAT_S16_BE,
     5004,
     6002,
     96,
     SAMPLE_FORMAT_S16_BE,
     0,
     {}},
    {"destination only",
     false,
     true,
     6000,
     6002,
     97,
     SAMPLE_FORMAT_S16_BE,
     6000,
     5004,
     97,
     SAMPLE_FORMAT_S24_BE,
     96,
     {"VERB  Livewire output: force port to 5004",
      "VERB  Livewire: force output payload_type to 96",
      "VERB  Livewire: force sample format to S24_BE"}},
    {"destination already right",
     false,
     true,
     5000,
     5004,
     96,
     SAMPLE_FORMAT_S24_BE,
     5000,
     5004,
     96,
     SAMPLE_FORMAT_S24_BE,
     96,
     {"VERB  Livewire: force output payload_type to 96"}},
    {"both",
     true,
     true,
     6000,
     6002,
     97,
     SAMPLE_FORMAT_S32_BE,
     5004,
     5004,
     96,
     SAMPLE_FORMAT_S24_BE,
     96,
     {"VERB  Livewire input: force port to 5004", "VERB  Livewire output: force port to 5004",
      "VERB  Livewire: force input payload_type to 96",
      "VERB  Livewire: force output payload_type to 96",
      "VERB  Livewire: force sample format to S24_BE"}},
};

TEST(ApplyLivewireRules, Table) {
  for (const LivewireCase &c : kLivewireCases) {
    SCOPED_TRACE(c.name);
    LogCapture<> capture;
    ProcessorSettings s;
    s.srcLivewire = c.srcLivewire;
    s.dstLivewire = c.dstLivewire;
    // These are the channel 1000 and 2000 addresses that ParseAddress produces for a Livewire
    // text; 0 otherwise.
    s.srcIp = c.srcLivewire ? IpOf("239.192.3.232") : 0;
    s.dstIp = c.dstLivewire ? IpOf("239.192.7.208") : 0;
    s.srcPort = c.srcPort;
    s.dstPort = c.dstPort;
    s.payloadType = c.payloadType;
    s.sampleFormat = c.format;
    // The return value is the output payload type, and the input payloadType field is checked
    // separately below.
    EXPECT_EQ(ApplyLivewireRules(s), c.wantOutputPayloadType);
    EXPECT_EQ(s.srcPort, c.wantSrcPort);
    EXPECT_EQ(s.dstPort, c.wantDstPort);
    EXPECT_EQ(s.payloadType, c.wantPayloadType);
    EXPECT_EQ(s.sampleFormat, c.wantFormat);
    EXPECT_EQ(capture.Texts(), c.log);
  }
}

} // namespace
