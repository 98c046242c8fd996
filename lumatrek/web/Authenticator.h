#pragma once

// Login of the web console: one user with one secret, sessions that end after inactivity,
// a per-peer back-off after failed logins, and a budget of judged logins per second for all
// peers together (guesses spread over many addresses meet that one). Thread-safe; every
// listener shares one Authenticator per set of credentials.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace lumatrek::web {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class Authenticator {
public:
  enum class Outcome { LoggedIn, Refused, Throttled, Disabled };
  struct LoginResult {
    Outcome outcome;
    std::string token;               // session token when logged in
    std::chrono::seconds retryAfter; // wait before the next try when throttled
  };

  static constexpr std::chrono::minutes kIdleTimeout{30};
  static constexpr std::chrono::seconds kMaxBackoff{60};
  // Logins whose secret is compared, per second, from all peers together (and at most as many
  // at once); the others are throttled without a look at their secret.
  static constexpr unsigned kJudgedPerSecond = 10;

  // An empty user disables login: nothing can be changed through the web.
  Authenticator(std::string user, std::string secret, SteadyClock clock = {});

  bool LoginEnabled() const { return !user_.empty(); }
  const std::string &User() const { return user_; }

  LoginResult Login(std::string_view peer, std::string_view user, std::string_view secret);
  // True while the token names a live session; each successful check counts as activity.
  bool Check(std::string_view token);
  void Logout(std::string_view token);

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Failures {
    unsigned count = 0;
    TimePoint blockedUntil;
    TimePoint last;
  };

  bool Matches(std::string_view user, std::string_view secret) const;
  bool TakeJudgement(TimePoint now);
  void ExpireSessions(TimePoint now);
  void ForgetOldFailures(TimePoint now);

  const std::string user_;
  const std::string secret_;
  const SteadyClock clock_;

  std::mutex mutex_;
  std::map<std::string, TimePoint> sessions_; // digest of the token -> last activity
  std::map<std::string, Failures> failures_;  // peer address -> recent failures
  double judgements_ = kJudgedPerSecond;      // what the budget has left
  TimePoint budgetAt_{};                      // when judgements_ was last brought up to date
};

} // namespace lumatrek::web
