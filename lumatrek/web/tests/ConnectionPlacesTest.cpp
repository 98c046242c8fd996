// The places of a listening port, on a clock of the test's own: admission, the connection
// that gives way when all are taken, and the deadlines of heads, bodies and answers.

#include "ConnectionPlaces.h"

#include <gtest/gtest.h>

namespace lumatrek::web {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionPlaces::Phase;
using Verdict = ConnectionPlaces::Verdict;

class ConnectionPlacesTest : public ::testing::Test {
protected:
  ConnectionPlaces::Clock::time_point t0{std::chrono::hours(1000)};
  ConnectionPlaces places{{4, 2, 5s, 10s, 3s}};

  ConnectionPlaces::Id Admit(const std::string &address, ConnectionPlaces::Clock::duration at) {
    const auto admission = places.Admit(address, t0 + at);
    EXPECT_EQ(admission.verdict, Verdict::Admitted) << address;
    return admission.id;
  }
};

TEST_F(ConnectionPlacesTest, AnAddressGetsItsShareAndNoMore) {
  Admit("10.0.0.1", 0s);
  const auto second = Admit("10.0.0.1", 0s);
  EXPECT_EQ(places.Admit("10.0.0.1", t0).verdict, Verdict::AddressFull);
  EXPECT_EQ(places.Admit("10.0.0.2", t0).verdict, Verdict::Admitted);
  places.Forget(second);
  EXPECT_EQ(places.Admit("10.0.0.1", t0).verdict, Verdict::Admitted) << "a closed one frees it";
}

// When all places are taken, the connection that has waited longest on its client gives
// way, whether it waits for a head, a body or for its answer to be taken; a request whose
// answer is being prepared never does.
TEST_F(ConnectionPlacesTest, ANewcomerTakesThePlaceOfTheLongestWaitOnAClient) {
  const auto answering = Admit("10.0.0.1", 0s);
  const auto unread = Admit("10.0.0.2", 0s);
  const auto body = Admit("10.0.0.3", 0s);
  const auto head = Admit("10.0.0.4", 3s);
  places.Enter(answering, Phase::Answer, t0);
  places.Enter(unread, Phase::Send, t0 + 1s);
  places.Enter(body, Phase::Body, t0 + 2s);

  const auto first = places.Admit("10.0.0.5", t0 + 4s);
  EXPECT_EQ(first.verdict, Verdict::Admitted);
  EXPECT_EQ(first.evicted, unread);
  EXPECT_FALSE(places.PhaseOf(unread));
  const auto second = places.Admit("10.0.0.6", t0 + 4s);
  EXPECT_EQ(second.evicted, body);
  const auto third = places.Admit("10.0.0.7", t0 + 4s);
  EXPECT_EQ(third.evicted, head);
  const auto fourth = places.Admit("10.0.0.8", t0 + 4s);
  EXPECT_EQ(fourth.evicted, first.id) << "the newcomers are heads too, the oldest first";
  EXPECT_EQ(places.Size(), 4u);

  // Only answers in preparation left: the next newcomer is refused.
  places.Enter(second.id, Phase::Answer, t0 + 4s);
  places.Enter(third.id, Phase::Answer, t0 + 4s);
  places.Enter(fourth.id, Phase::Answer, t0 + 4s);
  EXPECT_EQ(places.Admit("10.0.0.9", t0 + 4s).verdict, Verdict::PlacesFull);
  EXPECT_TRUE(places.PhaseOf(answering));
}

// Clients that open connections as fast as theirs are closed push out their own: the
// address holding the most places gives way first, the client with one place keeps it.
TEST_F(ConnectionPlacesTest, TheAddressHoldingTheMostPlacesGivesWayFirst) {
  const auto client = Admit("10.0.0.9", 0s);
  const auto attackerOld = Admit("10.6.6.6", 1s);
  const auto attackerNew = Admit("10.6.6.6", 2s);
  const auto other = Admit("10.0.0.8", 3s);
  const auto first = places.Admit("10.7.7.7", t0 + 4s);
  EXPECT_EQ(first.evicted, attackerOld) << "not the client's older head";
  // Now every address holds one place: the longest wait gives way.
  const auto second = places.Admit("10.7.7.8", t0 + 4s);
  EXPECT_EQ(second.evicted, client);
  EXPECT_TRUE(places.PhaseOf(attackerNew) && places.PhaseOf(other));
}

// A head has its deadline from its start whatever arrives meanwhile; a body from the end of
// its head; an answer from the moment it is queued until the client has taken it; an answer
// in preparation none. A kept-alive connection waits for its next head under the head's
// deadline.
TEST_F(ConnectionPlacesTest, EveryPhaseThatWaitsOnTheClientEndsAtItsDeadline) {
  const auto head = Admit("10.0.0.1", 0s);
  const auto body = Admit("10.0.0.2", 0s);
  const auto answering = Admit("10.0.0.3", 0s);
  const auto keptAlive = Admit("10.0.0.4", 0s);
  places.Enter(body, Phase::Body, t0 + 2s);
  places.Enter(answering, Phase::Answer, t0 + 2s);
  places.Enter(keptAlive, Phase::Answer, t0 + 1s);
  places.Enter(keptAlive, Phase::Head, t0 + 3s);
  EXPECT_EQ(places.NextDeadline(), t0 + 5s);

  EXPECT_TRUE(places.TakeExpired(t0 + 5s - 1ms).empty());
  EXPECT_EQ(places.TakeExpired(t0 + 5s), std::vector<ConnectionPlaces::Id>{head});
  EXPECT_EQ(places.NextDeadline(), t0 + 8s);
  places.Enter(keptAlive, Phase::Send, t0 + 6s);
  EXPECT_EQ(places.NextDeadline(), t0 + 9s) << "an unread answer has 3 s";
  EXPECT_EQ(places.TakeExpired(t0 + 9s), std::vector<ConnectionPlaces::Id>{keptAlive});
  EXPECT_EQ(places.NextDeadline(), t0 + 12s);
  EXPECT_EQ(places.TakeExpired(t0 + 1h), std::vector<ConnectionPlaces::Id>{body});
  EXPECT_FALSE(places.NextDeadline()) << "an answer in preparation has no deadline here";
  EXPECT_TRUE(places.PhaseOf(answering));
  EXPECT_EQ(places.Size(), 1u);
}

} // namespace
} // namespace lumatrek::web
