// The Lease client against the fake API server.
#include "FakeServerFixture.h"
#include "ManualClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;
using kubefake::Mode;
using kubefake::RequestRecord;

// Each test gets a lock from LockFor that talks to the fake server, using the real clock and the
// context from Context::Background(). The tests that need to control time build a ManualClock of
// their own instead of using clock_.
class LeaseClient : public test::FakeServerFixture {
protected:
  std::shared_ptr<Clock> clock_ = std::make_shared<SystemClock>();
  ContextPtr ctx_ = Context::Background();
};

// Acquire and renew are whole seconds, one apart and given in microseconds, with a 3-second lease.
// The formatted acquire time therefore ends in ".000000Z", as the Create check below expects.
leaderElectionRecord Record(const std::string &holder, int transitions = 0) {
  return {holder, 3, 1797197674LL * 1000000, 1797197675LL * 1000000, transitions};
}

TEST_F(LeaseClient, GetCreateUpdateRoundTrip) {
  auto lock = LockFor("default", "pod-a", clock_);
  leaderElectionRecord record;
  std::string raw;
  // On an absent Lease, Get reports NotFound, which is the condition a caller uses to go on to
  // Create.
  const Error missing = lock->Get(ctx_, record, raw);
  EXPECT_TRUE(missing.IsNotFound()) << missing.text();
  // Update before any Get or Create sends nothing.
  const std::size_t sent = fake_.Requests().size();
  // Update needs the lease state that only a successful Get or Create leaves in the lock. Without
  // it, Update fails locally, and the unchanged request count shows that nothing was sent.
  EXPECT_EQ(lock->Update(ctx_, Record("pod-a")).text(),
            "lease not initialized, call Get or Create first");
  EXPECT_EQ(fake_.Requests().size(), sent);

  ASSERT_TRUE(lock->Create(ctx_, Record("pod-a")).ok());
  const auto created = fake_.Lease("default", "rtp");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["spec"]["holderIdentity"], "pod-a");
  // The acquire time goes to the server as RFC 3339 in UTC with six fraction digits.
  EXPECT_EQ((*created)["spec"]["acquireTime"], "2026-12-13T21:34:34.000000Z");
  // The server refuses a second Create of the same Lease with 409. The error text carries the
  // verb, namespace/name, status and the start of the JSON body.
  EXPECT_EQ(lock->Create(ctx_, Record("pod-a")).text().substr(0, 40),
            "create lease default/rtp: status 409: {\"");

  // Update works from the state the Create answer left. The Get after it reads back exactly the
  // record that was written.
  ASSERT_TRUE(lock->Update(ctx_, Record("pod-a", 1)).ok());
  ASSERT_TRUE(lock->Get(ctx_, record, raw).ok());
  EXPECT_EQ(record, Record("pod-a", 1));
  // raw is the SerializeRecord text of the record that was read, so two reads can be compared by
  // their text.
  EXPECT_EQ(raw, SerializeRecord(record));
  const auto updated = fake_.Lease("default", "rtp");
  // The server gives every accepted write a new resourceVersion.
  EXPECT_NE((*updated)["metadata"]["resourceVersion"], (*created)["metadata"]["resourceVersion"]);
}

TEST_F(LeaseClient, StaleUpdateAndStatusTexts) {
  auto lock = LockFor("default", "pod-a", clock_);
  ASSERT_TRUE(lock->Create(ctx_, Record("pod-a")).ok());
  // Changing the Lease behind the lock leaves the lock's next Update stale, so the server answers
  // 409 with its "modified" message.
  fake_.ModifyLease("default", "rtp", [](auto &lease) { lease["spec"]["holderIdentity"] = "x"; });
  const std::string conflict = lock->Update(ctx_, Record("pod-a")).text();
  EXPECT_EQ(conflict.substr(0, 40), "update lease default/rtp: status 409: {\"");
  EXPECT_NE(conflict.find("the object has been modified"), std::string::npos);
  // In Fail mode the fake answers 500, and Get reports it in the same text layout as the 409s.
  fake_.SetMode(Mode::Fail);
  leaderElectionRecord record;
  std::string raw;
  EXPECT_EQ(lock->Get(ctx_, record, raw).text().substr(0, 37),
            "get lease default/rtp: status 500: {\"");
}

TEST_F(LeaseClient, HeadersTokenRereadAndTrimmed) {
  auto lock = LockFor("default", "pod-a", clock_);
  leaderElectionRecord record;
  std::string raw;
  (void)lock->Get(ctx_, record, raw);
  ASSERT_TRUE(lock->Create(ctx_, Record("pod-a")).ok());
  // The token file as a mounted secret rotates it: the next request sends the new one.
  const std::string rotated = fake_.AddClient("rotated");
  // Blanks before the token and CR/LF after it are trimmed. The new token therefore still
  // authenticates, and the PUT below is recorded for the "rotated" client.
  std::ofstream(dir_.File("default/token"), std::ios::trunc) << "  \t" << rotated << "\r\n\n";
  ASSERT_TRUE(lock->Update(ctx_, Record("pod-a")).ok());
  const std::vector<RequestRecord> requests = fake_.Requests();
  // There are exactly three requests: GET, then Create's POST, then Update's PUT. The token file
  // is read again for each one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/apis/coordination.k8s.io/v1/namespaces/default/leases/rtp");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + fake_.Token("default"));
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  // The GET has no body and so sends no content-type.
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[1].method, "POST");
  // Create posts to the collection path, which carries no Lease name.
  EXPECT_EQ(requests[1].target, "/apis/coordination.k8s.io/v1/namespaces/default/leases");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].client, "rotated");
  EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer " + rotated);
  for (const RequestRecord &request : requests) {
    // None of the requests carries an Expect header.
    EXPECT_EQ(request.headers.count("expect"), 0u);
  }
  // A token with a line break inside is refused rather than sent.
  std::ofstream(dir_.File("default/token"), std::ios::trunc) << "a\r\nX-Injected: 1";
  // A line break left inside the token after trimming is refused before anything is sent, so the
  // token cannot add a header line of its own.
  EXPECT_EQ(lock->Get(ctx_, record, raw).text(), "read token: the token holds control characters");
  std::filesystem::remove(dir_.File("default/token"));
  // When the token file is missing, the read fails at open, and the error names that step.
  EXPECT_EQ(lock->Get(ctx_, record, raw).text().substr(0, 16), "read token: open");
}

TEST_F(LeaseClient, NamesAreEscapedInThePath) {
  // The namespace "team a" and the Lease name "x/../y" need escaping in the request path.
  auto lock = LockFor("default", "pod-a", clock_, 10s, "team a", "x/../y");
  leaderElectionRecord record;
  std::string raw;
  EXPECT_TRUE(lock->Get(ctx_, record, raw).IsNotFound());
  ASSERT_TRUE(lock->Create(ctx_, Record("pod-a")).ok());
  // Each name is escaped as a single path segment: a space becomes %20 and a slash %2F. As a
  // result "../" stays inside the name.
  EXPECT_EQ(fake_.Requests().front().target,
            "/apis/coordination.k8s.io/v1/namespaces/team%20a/leases/x%2F..%2Fy");
  // The fake keeps the Lease under its unescaped names.
  EXPECT_TRUE(fake_.Lease("team a", "x/../y"));
}

TEST_F(LeaseClient, OnlyTheGivenCaIsTrusted) {
  // The source is the usual in-cluster one, except that its CA file holds a CA other than the fake
  // server's.
  InClusterSource source = SourceFor("default");
  source.caFile = dir_.Write("other.crt", fake_.OtherCaPem());
  std::unique_ptr<restConfig> config;
  // Building the config succeeds; the wrong CA only shows during the TLS handshake.
  ASSERT_TRUE(newInClusterConfig(10s, source, clock_, config).ok());
  leaseLock lock(std::move(config), "default", "rtp", "pod-a");
  leaderElectionRecord record;
  std::string raw;
  const Error error = lock.Get(ctx_, record, raw);
  EXPECT_FALSE(error.IsNotFound());
  EXPECT_NE(error.text().find("Get \"https://127.0.0.1:"), std::string::npos) << error.text();
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(LeaseClient, ProxySettingsOfTheEnvironmentAreIgnored) {
  // All three spellings point at a local proxy address. A Get that still reaches the fake and gets
  // NotFound shows that the client connects directly.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto lock = LockFor("default", "pod-a", clock_);
  leaderElectionRecord record;
  std::string raw;
  const Error error = lock->Get(ctx_, record, raw);
  // The variables are removed before any check runs, so later tests in the process see no proxy
  // settings.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(error.IsNotFound()) << error.text();
}

TEST_F(LeaseClient, CancellingAbortsARequestInFlight) {
  auto lock = LockFor("default", "pod-a", clock_);
  // In Stall mode the fake holds each request without answering until the mode changes.
  fake_.SetMode(Mode::Stall);
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  Error error;
  // Get blocks while the fake stalls, so it runs on its own thread with the cancellable context.
  std::thread request([&, ctx = ctx] {
    leaderElectionRecord record;
    std::string raw;
    error = lock->Get(ctx, record, raw);
  });
  // Once the server holds the request, cancel it; the stall is not lifted before the
  // request has returned.
  ASSERT_TRUE(fake_.WaitForHeld(1));
  // Cancelling the context aborts the held request; join returns once Get has returned.
  cancel();
  request.join();
  // Cancellation is reported as Kind::Canceled, with "context canceled" in the text.
  EXPECT_EQ(error.kind(), Error::Kind::Canceled);
  EXPECT_NE(error.text().find("context canceled"), std::string::npos);
  // Normal mode comes back only after the request has returned, so the error can only have come
  // from the cancel.
  fake_.SetMode(Mode::Normal);
}

TEST_F(LeaseClient, EachRequestEndsWithItsTimeLimit) {
  // With a ManualClock, the request's time limit passes only when the test advances the clock.
  const auto clock = std::make_shared<test::ManualClock>();
  // 5s is the per-request time limit given to the lock.
  auto lock = LockFor("default", "pod-a", clock, 5s);
  fake_.SetMode(Mode::Stall);
  Error error;
  std::thread request([&] {
    leaderElectionRecord record;
    std::string raw;
    error = lock->Get(ctx_, record, raw);
  });
  // Moving the clock past the request's own time limit aborts it.
  ASSERT_TRUE(fake_.WaitForHeld(1));
  // Advancing exactly 5s fires the limit timer, because Advance fires every timer due at or before
  // its target. ctx_ is never cancelled here, so the result must be DeadlineExceeded.
  clock->Advance(5s);
  request.join();
  EXPECT_EQ(error.kind(), Error::Kind::DeadlineExceeded) << error.text();
  fake_.SetMode(Mode::Normal);
}

TEST_F(LeaseClient, ClosedConnectionsAndAServerGone) {
  auto lock = LockFor("default", "pod-a", clock_);
  leaderElectionRecord record;
  std::string raw;
  // In Close mode the fake drops the connection: Get fails, but not with NotFound. The next Get in
  // Normal mode shows that the lock works again on a new connection.
  fake_.SetMode(Mode::Close);
  EXPECT_FALSE(lock->Get(ctx_, record, raw).IsNotFound());
  fake_.SetMode(Mode::Normal);
  EXPECT_TRUE(lock->Get(ctx_, record, raw).IsNotFound());
  // After Stop the server is unreachable, which gives a failure other than NotFound. After Start,
  // requests succeed again.
  fake_.Stop();
  const Error gone = lock->Get(ctx_, record, raw);
  EXPECT_TRUE(gone.failed());
  EXPECT_FALSE(gone.IsNotFound());
  fake_.Start();
  EXPECT_TRUE(lock->Get(ctx_, record, raw).IsNotFound());
}

TEST_F(LeaseClient, UnknownTokenGets401) {
  auto lock = LockFor("default", "pod-a", clock_);
  // A token the fake does not know brings status 401 and the server's Unauthorized body in the
  // error text.
  std::ofstream(dir_.File("default/token"), std::ios::trunc) << "not-a-token";
  leaderElectionRecord record;
  std::string raw;
  const std::string text = lock->Get(ctx_, record, raw).text();
  EXPECT_EQ(text.substr(0, 37), "get lease default/rtp: status 401: {\"");
  EXPECT_NE(text.find("Unauthorized"), std::string::npos);
}

} // namespace
