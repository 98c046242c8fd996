/*
 * Tests Authenticator on a clock the fixture controls. Each test moves `now` forward by hand, so
 * back-off, the shared judging budget and the idle timeout are checked without sleeping. The last
 * test covers ConstantTimeEquals and RandomHex.
 */
#include "Authenticator.h"
#include "Crypto.h"

#include <gtest/gtest.h>

namespace lumatrek::web {
namespace {

using namespace std::chrono_literals;
using Outcome = Authenticator::Outcome;

class AuthenticatorTest : public ::testing::Test {
protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The lambda reads `now` on each call, so every change a test makes to it applies at once.
  Authenticator auth{"admin", "s3cret", [this] { return now; }};
};

TEST_F(AuthenticatorTest, RightCredentialsOpenASessionThatLogoutCloses) {
  const auto result = auth.Login("10.0.0.1", "admin", "s3cret");
  ASSERT_EQ(result.outcome, Outcome::LoggedIn);
  // A token has 64 characters; a token with one more character is refused.
  EXPECT_EQ(result.token.size(), 64u);
  EXPECT_TRUE(auth.Check(result.token));
  EXPECT_FALSE(auth.Check(result.token + "0"));
  EXPECT_FALSE(auth.Check(""));
  auth.Logout(result.token);
  EXPECT_FALSE(auth.Check(result.token));
}

TEST_F(AuthenticatorTest, WrongUserOrSecretIsRefused) {
  struct Case {
    const char *user;
    const char *secret;
  };
  for (const Case c : {Case{"admin", "s3cre"}, Case{"admin", "s3cret "}, Case{"Admin", "s3cret"},
                       Case{"", ""}, Case{"admin", ""}}) {
    // A fresh Authenticator for each case keeps the back-off from the previous case's failure from
    // turning this refusal into Throttled.
    Authenticator fresh{"admin", "s3cret", [this] { return now; }};
    const auto result = fresh.Login("10.0.0.1", c.user, c.secret);
    EXPECT_EQ(result.outcome, Outcome::Refused) << c.user << "/" << c.secret;
    EXPECT_TRUE(result.token.empty());
  }
}

TEST_F(AuthenticatorTest, FailuresSlowDownThatPeerOnly) {
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "x").outcome, Outcome::Refused);
  // Even the right secret waits out the back-off.
  auto throttled = auth.Login("10.0.0.1", "admin", "s3cret");
  EXPECT_EQ(throttled.outcome, Outcome::Throttled);
  EXPECT_EQ(throttled.retryAfter, 1s);
  // Other peers are not affected.
  EXPECT_EQ(auth.Login("10.0.0.2", "admin", "s3cret").outcome, Outcome::LoggedIn);

  // Each further failure doubles the wait, up to the cap.
  std::chrono::seconds expected = 1s;
  // Trace: the first failure set 1 s. Each turn waits out the current wait and fails again, so it
  // doubles to 2 s, 4 s, 8 s and so on until kMaxBackoff caps it.
  for (int i = 0; i < 10; ++i) {
    now += expected;
    const auto result = auth.Login("10.0.0.1", "admin", "wrong");
    ASSERT_EQ(result.outcome, Outcome::Refused);
    expected = std::min(expected * 2, Authenticator::kMaxBackoff);
    EXPECT_EQ(result.retryAfter, expected);
  }
  // One second short of the wait is still Throttled; reaching its exact end lets the right secret
  // in.
  now += expected - 1s;
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "s3cret").outcome, Outcome::Throttled);
  now += 1s;
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "s3cret").outcome, Outcome::LoggedIn);
  // Success forgets the failures: the next mistake costs one second again.
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "x").retryAfter, 1s);
}

// Guesses spread over many peers, each within its own back-off, meet one budget for all:
// at most kJudgedPerSecond secrets are compared per second; the others wait without a look.
TEST_F(AuthenticatorTest, GuessesFromManyPeersShareOneBudget) {
  const unsigned budget = Authenticator::kJudgedPerSecond;
  const auto guessFrom = [&](unsigned peer, const char *secret = "wrong") {
    // Every peer number gives its own address, so no peer has a back-off of its own and only the
    // shared budget can throttle.
    return auth.Login("10.1." + std::to_string(peer / 250) + "." + std::to_string(peer % 250),
                      "admin", secret);
  };
  unsigned peer = 0;
  for (; peer < budget; ++peer) {
    EXPECT_EQ(guessFrom(peer).outcome, Outcome::Refused) << peer;
  }
  // Once the budget is spent, the next 4 × budget guesses are all Throttled with a 1 s retry.
  for (; peer < 5 * budget; ++peer) {
    const auto result = guessFrom(peer);
    EXPECT_EQ(result.outcome, Outcome::Throttled) << peer;
    EXPECT_EQ(result.retryAfter, 1s);
  }
  EXPECT_EQ(guessFrom(peer++, "s3cret").outcome, Outcome::Throttled)
      << "the right secret waits too while the budget is spent";
  now += 500ms;
  unsigned judged = 0;
  for (unsigned i = 0; i < 2 * budget; ++i) {
    judged += guessFrom(peer++).outcome == Outcome::Refused ? 1 : 0;
  }
  // Of 2 × budget guesses, only budget / 2 are judged after the 500 ms wait.
  EXPECT_EQ(judged, budget / 2) << "half a second brings half the budget back";
  now += 10s;
  EXPECT_EQ(guessFrom(peer++, "s3cret").outcome, Outcome::LoggedIn);
  judged = 0;
  for (unsigned i = 0; i < 2 * budget; ++i) {
    judged += guessFrom(peer++).outcome == Outcome::Refused ? 1 : 0;
  }
  // After 10 s the budget holds only one second's worth. The successful login at 424 used one of
  // it, so budget − 1 wrong guesses are judged.
  EXPECT_EQ(judged, budget - 1) << "an idle budget fills up to one second's worth, no more";
}

TEST_F(AuthenticatorTest, SessionEndsAfterInactivityButActivityKeepsItAlive) {
  const std::string token = auth.Login("10.0.0.1", "admin", "s3cret").token;
  for (int i = 0; i < 5; ++i) {
    // Each Check renews the session. Five checks just under the timeout add up to far more than
    // one timeout, and the session stays open.
    now += Authenticator::kIdleTimeout - 1s;
    ASSERT_TRUE(auth.Check(token)) << "check " << i;
  }
  now += Authenticator::kIdleTimeout + 1s;
  EXPECT_FALSE(auth.Check(token));
}

TEST_F(AuthenticatorTest, WithoutUserLoginIsDisabled) {
  // An empty user turns login off: Login reports Disabled, and no token passes Check.
  Authenticator disabled{"", "", [this] { return now; }};
  EXPECT_FALSE(disabled.LoginEnabled());
  EXPECT_EQ(disabled.Login("10.0.0.1", "", "").outcome, Outcome::Disabled);
  EXPECT_FALSE(disabled.Check("anything"));
}

TEST(CryptoTest, ConstantTimeEqualsComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  // Two 16-byte draws must differ.
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_EQ(RandomHex(16).find_first_not_of("0123456789abcdef"), std::string::npos);
}

} // namespace
} // namespace lumatrek::web
