/*
 * Tests CreateCNAME against a fake system layer: FakeSystem's static fields decide what the login,
 * environment and host name lookups return, and kFake passes those functions to CreateCNAME in
 * place of the real ones. The cases fix the order of fallbacks for the user part, the 255-byte cut
 * and the small-buffer limit, and that with resolving on the host part comes from the transmitter.
 * The fields are static and are changed only where a test sets them, so a test inherits any value
 * it leaves unset from the one before.
 */
#include <transport/CNAME.h>
#include <transport/RTPUDPv4Transmitter.h>

#include <rtp/RTPErrors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace transport::test {
namespace {

// The user and host names the rule sees, set per case.
struct FakeSystem {
  static inline bool loginWorks = false;
  static inline std::string login;
  static inline std::map<std::string, std::string> env;
  static inline bool hostWorks = false;
  static inline std::string host;

  static int GetLogin(char *buffer, size_t length) {
    // A -1 here stands for a failing lookup, so the rule has to move on to its next source.
    if (!loginWorks) {
      return -1;
    }
    std::strncpy(buffer, login.c_str(), length);
    return 0;
  }
  static const char *GetEnv(const char *name) {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  }
  static int GetHostName(char *buffer, size_t length) {
    if (!hostWorks) {
      return -1;
    }
    std::strncpy(buffer, host.c_str(), length);
    return 0;
  }
};

// Every CreateCNAME call below gets this as its last argument, so no real user or host name is
// read.
const CNAMESystem kFake{FakeSystem::GetLogin, FakeSystem::GetEnv, FakeSystem::GetHostName};

struct Case {
  const char *name;
  bool loginWorks;
  std::string login;
  std::map<std::string, std::string> env;
  bool hostWorks;
  std::string expected;
};

// An empty login counts as no login, so LOGNAME is used; LOGNAME wins over HOSTNAME, and HOSTNAME
// is used as the user part only when both others fail; with no user source and a failing host
// lookup the result is unknown@localhost.
TEST(CNAMERule, FallsBackFromLoginToLognameToHostnameToUnknown) {
  const Case cases[] = {
      {"login name", true, "alice", {{"LOGNAME", "bob"}}, true, "alice@box"},
      {"empty login name", true, "", {{"LOGNAME", "bob"}}, true, "bob@box"},
      {"LOGNAME", false, "", {{"LOGNAME", "bob"}, {"HOSTNAME", "pod-7"}}, true, "bob@box"},
      {"HOSTNAME", false, "", {{"HOSTNAME", "pod-7"}}, true, "pod-7@box"},
      {"nothing at all", false, "", {}, false, "unknown@localhost"},
  };
  // Never initialised or created: with resolving off CreateCNAME still succeeds, so these cases
  // need no sockets.
  RTPUDPv4Transmitter unused;
  for (const Case &c : cases) {
    FakeSystem::loginWorks = c.loginWorks;
    FakeSystem::login = c.login;
    FakeSystem::env = c.env;
    FakeSystem::hostWorks = c.hostWorks;
    FakeSystem::host = "box";
    uint8_t buffer[1024];
    // length goes in as the buffer size and comes back as the bytes written, with no terminator
    // counted.
    size_t length = sizeof buffer;
    ASSERT_EQ(CreateCNAME(buffer, &length, false, unused, kFake), 0) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), c.expected) << c.name;
  }
}

TEST(CNAMERule, LongUserPartIsCutTo255Bytes) {
  FakeSystem::loginWorks = true;
  FakeSystem::login = std::string(300, 'u');
  FakeSystem::hostWorks = true;
  RTPUDPv4Transmitter unused;
  uint8_t buffer[1024];
  size_t length = sizeof buffer;
  ASSERT_EQ(CreateCNAME(buffer, &length, false, unused, kFake), 0);
  // 300 'u' bytes give a CNAME of exactly 255 'u' bytes, with no room left for '@' and the host.
  EXPECT_EQ(length, 255u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), std::string(255, 'u'));

  // A small buffer never reports more than was written into it.
  uint8_t small[8];
  length = sizeof small;
  ASSERT_EQ(CreateCNAME(small, &length, false, unused, kFake), 0);
  // An 8-byte buffer yields 7 bytes of name, one less than its size.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(small), length), std::string(7, 'u'));
}

TEST(CNAMERule, ResolvingAsksTheTransmitterAndPassesItsErrorOn) {
  FakeSystem::loginWorks = true;
  FakeSystem::login = "alice";
  RTPUDPv4Transmitter notCreated;
  uint8_t buffer[1024];
  size_t length = sizeof buffer;
  // With resolving on, a transmitter that was never initialised makes CreateCNAME return the
  // transmitter's ERR_RTP_UDPV4TRANS_NOTINIT unchanged.
  EXPECT_EQ(CreateCNAME(buffer, &length, true, notCreated, kFake), rtp::ERR_RTP_UDPV4TRANS_NOTINIT);

  RTPUDPv4Transmitter t;
  RTPUDPv4TransmissionParams p;
  p.SetPortbase(0);
  p.SetLocalIPList({0x7f000001});
  ASSERT_EQ(t.Init(false), 0);
  ASSERT_EQ(t.Create(1400, &p), 0);
  ASSERT_EQ(CreateCNAME(buffer, &length, true, t, kFake), 0);
  uint8_t host[256];
  size_t hostLength = sizeof host;
  // The expected host part is read from the same transmitter, so the check does not depend on the
  // name this machine gives its loopback address.
  ASSERT_EQ(t.GetLocalHostName(host, &hostLength), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length),
            "alice@" + std::string(reinterpret_cast<char *>(host), hostLength));
}

} // namespace
} // namespace transport::test
