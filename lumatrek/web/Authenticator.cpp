#include "Authenticator.h"

#include "Crypto.h"

#include <algorithm>

namespace lumatrek::web {
namespace {

constexpr std::size_t kMaxSessions = 256;
constexpr std::size_t kMaxTrackedPeers = 4096;
constexpr std::chrono::minutes kFailureMemory{15};

std::chrono::seconds BackoffAfter(unsigned failures) {
  // 1 s after the first failure, doubling up to the cap: a person who mistypes waits a
  // moment, a guessing script gets a handful of tries per minute.
  const unsigned shift = std::min(failures - 1, 16u);
  return std::min(std::chrono::seconds(1u << shift), Authenticator::kMaxBackoff);
}

} // namespace

Authenticator::Authenticator(std::string user, std::string secret, SteadyClock clock)
    : user_(std::move(user)), secret_(std::move(secret)),
      clock_(clock ? std::move(clock)
                   : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

bool Authenticator::Matches(std::string_view user, std::string_view secret) const {
  // Both halves are always compared, so a wrong user answers as fast as a wrong secret.
  const bool userOk = ConstantTimeEquals(user, user_);
  const bool secretOk = ConstantTimeEquals(secret, secret_);
  return userOk && secretOk;
}

Authenticator::LoginResult Authenticator::Login(std::string_view peer, std::string_view user,
                                                std::string_view secret) {
  if (!LoginEnabled()) {
    return {Outcome::Disabled, {}, {}};
  }
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  ForgetOldFailures(now);
  const std::string peerKey(peer);
  if (auto it = failures_.find(peerKey); it != failures_.end() && now < it->second.blockedUntil) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.blockedUntil - now);
    return {Outcome::Throttled, {}, wait};
  }
  if (!TakeJudgement(now)) {
    return {Outcome::Throttled, {}, std::chrono::seconds(1)};
  }
  if (!Matches(user, secret)) {
    if (failures_.size() >= kMaxTrackedPeers && !failures_.contains(peerKey)) {
      auto oldest = std::min_element(failures_.begin(), failures_.end(), [](auto &a, auto &b) {
        return a.second.last < b.second.last;
      });
      failures_.erase(oldest);
    }
    Failures &f = failures_[peerKey];
    ++f.count;
    f.last = now;
    const auto backoff = BackoffAfter(f.count);
    f.blockedUntil = now + backoff;
    return {Outcome::Refused, {}, backoff};
  }
  failures_.erase(peerKey);
  ExpireSessions(now);
  if (sessions_.size() >= kMaxSessions) {
    auto idlest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](auto &a, auto &b) { return a.second < b.second; });
    sessions_.erase(idlest);
  }
  std::string token = RandomHex(32);
  sessions_[Sha256(token)] = now;
  return {Outcome::LoggedIn, std::move(token), {}};
}

// A token bucket: kJudgedPerSecond tokens a second, holding at most as many.
bool Authenticator::TakeJudgement(TimePoint now) {
  if (now > budgetAt_) {
    const double refill = std::chrono::duration<double>(now - budgetAt_).count() * kJudgedPerSecond;
    judgements_ = std::min<double>(kJudgedPerSecond, judgements_ + refill);
    budgetAt_ = now;
  }
  if (judgements_ < 1) {
    return false;
  }
  judgements_ -= 1;
  return true;
}

bool Authenticator::Check(std::string_view token) {
  if (!LoginEnabled() || token.empty()) {
    return false;
  }
  const TimePoint now = clock_();
  // Sessions are keyed by the token's digest: a lookup never compares the secret token
  // itself byte by byte.
  const std::string key = Sha256(token);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    return false;
  }
  if (now - it->second > kIdleTimeout) {
    sessions_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

void Authenticator::Logout(std::string_view token) {
  const std::string key = Sha256(token);
  std::lock_guard lock(mutex_);
  sessions_.erase(key);
}

void Authenticator::ExpireSessions(TimePoint now) {
  std::erase_if(sessions_, [&](auto &s) { return now - s.second > kIdleTimeout; });
}

void Authenticator::ForgetOldFailures(TimePoint now) {
  std::erase_if(failures_, [&](auto &f) {
    return now >= f.second.blockedUntil && now - f.second.last > kFailureMemory;
  });
}

} // namespace lumatrek::web
