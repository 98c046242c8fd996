// Three electors against the fake API server on one clock the test moves, through each fault
// that could put two of them in the lead at once: the server stalling, failing or closing for
// the leader alone, the Lease handed to another holder behind the leader's back, every Lease
// wiped, the leader frozen past its Lease, the server gone for everyone, and a second elector
// with the leader's identity. A leadership counts from the start of a term to the earlier of
// its end and the last leading-until time granted (what the program's own checks enforce);
// no two overlap, and a leader that was not frozen ends its term no later than that time.
#include "FakeServerFixture.h"
#include "ManualClock.h"
#include "testsupport/LogCapture.h"

#include "elector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;
using kubefake::Mode;

// One elector's view of the shared clock that can stand still for it, as a process stopped
// with SIGSTOP: its timers fire only once it thaws, all at once, while time goes on.
class FreezableClock final : public Clock {
public:
  explicit FreezableClock(std::shared_ptr<test::ManualClock> base) : base_(std::move(base)) {
    state_->base = base_;
  }

  Duration Now() override { return base_->Now(); }
  MicroTime WallNow() override { return base_->WallNow(); }
  std::unique_ptr<Timer> At(Duration at, std::function<void()> fire) override {
    return base_->At(at, [state = state_, fire = std::move(fire)]() mutable {
      std::unique_lock lock(state->mutex);
      if (state->frozen) {
        state->kept.push_back(std::move(fire));
        ++state->keptCount;
        lock.unlock();
        state->base->Poke(); // a test waiting for the electors to settle counts it
        return;
      }
      lock.unlock();
      fire();
    });
  }
  void NoteWaiting(int delta) noexcept override { base_->NoteWaiting(delta); }

  void Freeze() {
    const std::lock_guard lock(state_->mutex);
    state_->frozen = true;
  }
  void Thaw() {
    std::vector<std::function<void()>> kept;
    {
      const std::lock_guard lock(state_->mutex);
      state_->frozen = false;
      kept.swap(state_->kept);
    }
    for (auto &fire : kept) {
      fire();
    }
  }
  std::uint64_t Kept() const {
    const std::lock_guard lock(state_->mutex);
    return state_->keptCount;
  }

private:
  struct State {
    std::shared_ptr<test::ManualClock> base;
    std::mutex mutex;
    bool frozen = false;
    std::vector<std::function<void()>> kept;
    std::uint64_t keptCount = 0;
  };
  std::shared_ptr<test::ManualClock> base_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Term {
  std::string who;
  Duration start;
  Duration until;                  // the last leading-until time granted
  Duration end = Duration::max();  // the term's end (leading-until 0)
  Duration stop = Duration::max(); // the stop callback
  Duration Effective() const { return std::min(end, until); }
};

// The electors, the fake they share and what their callbacks said.
class Group : public test::FakeServer {
public:
  struct Member {
    std::string identity;
    std::shared_ptr<FreezableClock> clock;
    std::unique_ptr<leaderElector> elector;
    CancelFunc cancel;
    std::thread thread;
  };

  Group() {
    fake_.SetHoldObserver([clock = clock_] { clock->Poke(); });
  }
  ~Group() {
    fake_.SetMode(Mode::Normal);
    fake_.ClearClientModes();
    fake_.Start();
    // A member whose Add failed has no run to cancel or join: the failure stays a failure.
    for (Member &member : members_) {
      member.clock->Thaw();
      if (member.cancel) {
        member.cancel();
      }
    }
    for (Member &member : members_) {
      if (member.thread.joinable()) {
        member.thread.join();
      }
      member.elector.reset();
    }
  }

  // An elector of its own client (named name) with the identity; r is its jitter draw, so
  // that the candidates try at times of their own. Returns once it sits in its first wait.
  bool Add(const std::string &name, const std::string &identity, double r) {
    Member &member = members_.emplace_back();
    member.identity = identity;
    member.clock = std::make_shared<FreezableClock>(clock_);
    leaderCallbacks callbacks;
    callbacks.onStartedLeading = [](const ContextPtr &) {};
    callbacks.onNewLeader = [](const std::string &) {};
    callbacks.onLeadingUntil = [this, name](Duration until) { Grant(name, until); };
    callbacks.onStoppedLeading = [this, name] {
      const std::lock_guard lock(mutex_);
      if (Term *term = Open(name, &Term::stop)) {
        term->stop = clock_->Now();
      }
    };
    leaderElector::Settings settings;
    settings.leaseDuration = 3s;
    settings.renewDeadline = 2s;
    settings.retryPeriod = 1s;
    settings.logLevel = 9;
    const Error error = newLeaderElector(
        LockFor(name, identity, member.clock, 10s, "default", "group"), settings,
        std::move(callbacks), member.clock, [r] { return r; }, member.elector);
    if (error.failed()) {
      ADD_FAILURE() << error.text();
      return false;
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    member.cancel = cancel;
    const Progress before = Now();
    member.thread = std::thread([elector = member.elector.get(), ctx = ctx] { elector->Run(ctx); });
    return Settle(before);
  }

  // Fires the next timer and waits until the one elector it woke sits in its next wait, or in
  // a request the server holds; or until the timer was kept back for a frozen elector.
  bool Step() {
    const Progress before = Now();
    return clock_->FireOne() && Settle(before);
  }
  // Steps on through the time given.
  bool StepFor(Duration time) {
    const Duration until = clock_->Now() + time;
    while (clock_->NextTimer() <= until) {
      if (!Step()) {
        return false;
      }
    }
    return true;
  }
  // Ends a fault: what wakes an elector (a thaw, a held request let go) is awaited.
  bool Mend(const std::function<void(Group &)> &mend) {
    const Progress before = Now();
    const bool wakes = fake_.Held() > 0 || before.kept > 0;
    mend(*this);
    return !wakes || Settle(before);
  }

  std::vector<Term> Terms() {
    const std::lock_guard lock(mutex_);
    return terms_;
  }
  // Another elector than who has begun a term.
  bool LedByOtherThan(const std::string &who) {
    const auto terms = Terms();
    return std::any_of(terms.begin(), terms.end(), [&](const Term &t) { return t.who != who; });
  }
  bool Leads(const std::string &who) {
    const auto terms = Terms();
    return !terms.empty() && terms.back().who == who && terms.back().end == Duration::max();
  }

  // The longest stretch between from and now in which nobody led.
  Duration LongestWithoutLeader(Duration from) {
    std::vector<Term> terms = Terms();
    std::sort(terms.begin(), terms.end(),
              [](const Term &a, const Term &b) { return a.start < b.start; });
    Duration covered = from; // led without a break from `from` up to here
    Duration longest{};
    for (const Term &t : terms) {
      if (t.Effective() <= covered) {
        continue;
      }
      longest = std::max(longest, t.start - covered);
      covered = std::max(covered, t.Effective());
    }
    return std::max(longest, clock_->Now() - std::min(covered, clock_->Now()));
  }

  // The terms, for a failure's message.
  std::string Describe() {
    std::string text;
    const auto ms = [](Duration d) {
      return d == Duration::max()
                 ? std::string("-")
                 : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      d - std::chrono::hours(1))
                                      .count());
    };
    for (const Term &t : Terms()) {
      text += t.who + " [" + ms(t.start) + ", until " + ms(t.until) + ", end " + ms(t.end) +
              ", stop " + ms(t.stop) + "]\n";
    }
    return text;
  }

  // No two leaderships at once; a term not frozen ends no later than its last grant, and
  // before its stop callback.
  void ExpectOneLeaderAtATime(const std::string &frozen) {
    std::vector<Term> terms = Terms();
    std::sort(terms.begin(), terms.end(),
              [](const Term &a, const Term &b) { return a.start < b.start; });
    const auto ms = [](Duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const Term &t = terms[i];
      if (i > 0) {
        EXPECT_LE(terms[i - 1].Effective(), t.start)
            << t.who << " began at " << ms(t.start) << " ms while " << terms[i - 1].who
            << " led until " << ms(terms[i - 1].Effective()) << " ms";
      }
      if (t.who != frozen && t.end != Duration::max()) {
        EXPECT_LE(t.end, t.until) << t.who << " ended its term past the time granted";
        EXPECT_LE(t.end, t.stop) << t.who << ": the stop callback came before the term's end";
      }
    }
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::deque<Member> members_;

private:
  // What the electors have done so far: waits begun, requests held, timers kept back.
  struct Progress {
    std::uint64_t waits;
    std::uint64_t holds;
    std::uint64_t kept;
  };
  Progress Now() { return {clock_->WaitsBegun(), fake_.HoldsBegun(), Kept()}; }
  // Until something moved on since before and every elector sits in a wait or a held
  // request again; false after a minute. Waits begin and end on the clock, holds and timers
  // kept back poke it.
  bool Settle(const Progress &before) {
    const auto live = static_cast<int>(members_.size());
    return clock_->AwaitState([&](int waiting, std::uint64_t waits) {
      const Progress now{waits, fake_.HoldsBegun(), Kept()};
      return (now.waits > before.waits || now.holds > before.holds || now.kept > before.kept) &&
             waiting + fake_.Held() == live;
    });
  }
  std::uint64_t Kept() {
    std::uint64_t kept = 0;
    for (const Member &member : members_) {
      kept += member.clock->Kept();
    }
    return kept;
  }

  void Grant(const std::string &who, Duration until) {
    const std::lock_guard lock(mutex_);
    const Duration now = clock_->Now();
    Term *term = Open(who, &Term::end);
    if (until == Duration::zero()) {
      if (term != nullptr) {
        term->end = now;
      }
    } else if (term == nullptr) {
      terms_.push_back({who, now, until});
    } else {
      term->until = until;
    }
  }
  // The elector's last term when the field (end or stop) is not set yet.
  Term *Open(const std::string &who, Duration Term::*field) {
    for (auto it = terms_.rbegin(); it != terms_.rend(); ++it) {
      if (it->who == who) {
        return (*it).*field == Duration::max() ? &*it : nullptr;
      }
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<Term> terms_;
};

// Three electors that start a little apart; "a" leads, having found no Lease for a lease
// duration and its own a retry period later.
bool StartThree(Group &g, const std::string &second = "b") {
  if (!g.Add("a", "a", 0.0) || !g.StepFor(4s) || !g.Leads("a")) {
    return false;
  }
  g.clock_->Advance(100ms);
  if (!g.Add(second, second == "a2" ? "a" : second, 0.3)) {
    return false;
  }
  g.clock_->Advance(100ms);
  return g.Add("c", "c", 0.7);
}

// "a" leads, the others have seen it renew; then the fault, for eight seconds, then its end
// and eight seconds more.
TEST(ElectorGroup, NoTwoLeadersThroughEachFault) {
  enum class Outcome {
    Keeps,  // "a" leads throughout
    Ends,   // "a"'s term ends, and someone leads at the end (maybe "a" again)
    Passes, // another elector takes over
  };
  const struct {
    const char *name;
    std::function<void(Group &)> fault;
    std::function<void(Group &)> mend;
    Outcome outcome;
  } cases[] = {
      {"stall for the leader", [](Group &g) { g.fake_.SetMode("a", Mode::Stall); },
       [](Group &g) { g.fake_.ClearClientModes(); }, Outcome::Passes},
      {"fail for the leader", [](Group &g) { g.fake_.SetMode("a", Mode::Fail); },
       [](Group &g) { g.fake_.ClearClientModes(); }, Outcome::Passes},
      {"close for the leader", [](Group &g) { g.fake_.SetMode("a", Mode::Close); },
       [](Group &g) { g.fake_.ClearClientModes(); }, Outcome::Passes},
      {"handed to a waiting elector", [](Group &g) { g.fake_.HandLease("default", "group", "b"); },
       [](Group &) {}, Outcome::Passes},
      {"handed to a holder that never renews",
       [](Group &g) { g.fake_.HandLease("default", "group", "intruder"); }, [](Group &) {},
       Outcome::Ends},
      {"every Lease wiped", [](Group &g) { g.fake_.WipeLeases(); }, [](Group &) {}, Outcome::Keeps},
      {"leader frozen past its Lease", [](Group &g) { g.members_[0].clock->Freeze(); },
       [](Group &g) { g.members_[0].clock->Thaw(); }, Outcome::Passes},
      {"server gone for everyone", [](Group &g) { g.fake_.Stop(); },
       [](Group &g) { g.fake_.Start(); }, Outcome::Ends},
  };
  // The electors' lines go to the recorder, not to the console.
  testsupport::SharedLogRecorder(plog::verbose5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    ASSERT_TRUE(StartThree(g));
    ASSERT_TRUE(g.StepFor(4s));
    ASSERT_TRUE(g.Leads("a"));
    c.fault(g);
    ASSERT_TRUE(g.StepFor(8s));
    ASSERT_TRUE(g.Mend(c.mend));
    ASSERT_TRUE(g.StepFor(8s));
    const std::vector<Term> terms = g.Terms();
    ASSERT_FALSE(terms.empty());
    EXPECT_EQ(terms.size() == 1, c.outcome == Outcome::Keeps) << g.Describe();
    if (c.outcome == Outcome::Passes) {
      EXPECT_TRUE(g.LedByOtherThan("a")) << g.Describe();
    }
    EXPECT_EQ(terms.back().end, Duration::max()) << g.Describe();
    g.ExpectOneLeaderAtATime(std::string(c.name) == "leader frozen past its Lease" ? "a" : "");
  }
}

// The Lease deleted while a new elector starts, at points through the leader's retry period:
// the newcomer, which never saw a holder, leaves the missing Lease alone for a whole lease
// duration, by when the leader has written it anew. Never two leaders, and never longer
// without one than a lease duration and two retry periods.
TEST(ElectorGroup, LeaseDeletedAsAnElectorStarts) {
  testsupport::SharedLogRecorder(plog::verbose5);
  for (const Duration offset : {0ms, 250ms, 500ms, 750ms, 999ms}) {
    SCOPED_TRACE(std::to_string(offset.count() / 1000000) + " ms into the leader's retry period");
    Group g;
    ASSERT_TRUE(StartThree(g));
    ASSERT_TRUE(g.StepFor(4s));
    ASSERT_TRUE(g.Leads("a"));
    // The leader's last renewal began a whole term before the end it was granted.
    const Duration renewed = g.Terms().back().until - (3s - kLeaseMargin);
    Duration at = renewed + offset;
    while (at < g.clock_->Now()) {
      at += 1s;
    }
    ASSERT_TRUE(g.StepFor(at - g.clock_->Now()));
    g.clock_->Advance(at - g.clock_->Now());
    const Duration deleted = g.clock_->Now();
    g.fake_.DeleteLease("default", "group");
    ASSERT_TRUE(g.Add("d", "d", 0.5));
    ASSERT_TRUE(g.StepFor(10s));
    g.ExpectOneLeaderAtATime("");
    EXPECT_EQ(g.Terms().back().end, Duration::max()) << g.Describe();
    EXPECT_LE(g.LongestWithoutLeader(deleted), 3s + 2 * 1s) << g.Describe();
  }
}

// Three electors start at once on an empty server, and the Lease the first creates is
// deleted at once: whoever created it never leads on it, and nobody leads beside another.
TEST(ElectorGroup, LeaseDeletedRightAfterTheFirstStartCreatedIt) {
  testsupport::SharedLogRecorder(plog::verbose5);
  Group g;
  ASSERT_TRUE(g.Add("a", "a", 0.0));
  ASSERT_TRUE(g.Add("b", "b", 0.3));
  g.clock_->Advance(300ms);
  ASSERT_TRUE(g.Add("c", "c", 0.7));
  while (!g.fake_.Lease("default", "group")) {
    ASSERT_TRUE(g.Step());
  }
  g.fake_.DeleteLease("default", "group");
  ASSERT_TRUE(g.StepFor(12s));
  g.ExpectOneLeaderAtATime("");
  ASSERT_FALSE(g.Terms().empty());
  EXPECT_EQ(g.Terms().back().end, Duration::max()) << g.Describe();
}

// A Lease handed to a waiting elector: the leader ends its term at its next renewal, and the
// elector named takes the Lease up within two retry periods of reading it, after that.
TEST(ElectorGroup, LeaseHandedToAWaitingElectorIsTakenUp) {
  testsupport::SharedLogRecorder(plog::verbose5);
  Group g;
  ASSERT_TRUE(StartThree(g));
  ASSERT_TRUE(g.StepFor(4s));
  ASSERT_TRUE(g.Leads("a"));
  const std::size_t readsBefore = g.fake_.Requests().size();
  ASSERT_TRUE(g.fake_.HandLease("default", "group", "b"));
  const auto firstReadByB = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    const auto requests = g.fake_.Requests();
    for (std::size_t i = readsBefore; i < requests.size(); ++i) {
      if (requests[i].client == "b" && requests[i].method == "GET") {
        return requests[i].time;
      }
    }
    return std::nullopt;
  };
  // Until b has read the handed Lease; then two retry periods.
  while (!firstReadByB()) {
    ASSERT_TRUE(g.Step());
  }
  const Duration read = g.clock_->Now();
  ASSERT_TRUE(g.StepFor(2s));
  ASSERT_TRUE(g.Leads("b")) << g.Describe();
  EXPECT_LE(g.Terms().back().start - read, 2s) << g.Describe();
  g.ExpectOneLeaderAtATime("");
}

// Two electors with one identity: one leads, the other never does and says so once.
TEST(ElectorGroup, SecondElectorWithTheSameIdentityNeverLeads) {
  const testsupport::LogRecorder &log = testsupport::SharedLogRecorder(plog::verbose5);
  Group g;
  ASSERT_TRUE(StartThree(g, "a2"));
  ASSERT_TRUE(g.StepFor(20s));
  const std::vector<Term> terms = g.Terms();
  ASSERT_EQ(terms.size(), 1u) << g.Describe();
  EXPECT_EQ(terms[0].who, "a");
  EXPECT_EQ(terms[0].end, Duration::max());
  EXPECT_EQ(log.Messages(plog::error),
            std::vector<std::string>{"leaderelection: lease default/group is held by another "
                                     "elector with the same identity a"});
}

} // namespace
