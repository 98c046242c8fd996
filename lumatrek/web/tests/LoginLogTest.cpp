// Failed logins write their log lines through a budget: a few a minute, and the next line
// let through counts the ones left out.

#include "../../tests/TestSupport.h"
#include "ConsoleSite.h"

#include <gtest/gtest.h>

namespace lumatrek::test {
namespace {

using namespace std::chrono_literals;

// Every exchange comes back Unreachable with an empty payload, so the site is built without a
// processing instance; a login is checked by the Authenticator alone.
class NoBackend : public web::ControlBackend {
public:
  web::BackendAnswer Exchange(std::string_view) override {
    return {web::BackendAnswer::Status::Unreachable, {}};
  }
};

// Counts occurrences by restarting the search one character past each hit. Each expected phrase
// appears once per log line, so the count equals the number of lines.
std::size_t CountLines(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(LoginLog, FailedLoginsWriteAFewLinesAMinuteAndCountTheRest) {
  CapturedLog::Instance().Install();
  CapturedLog::Instance().Clear();
  // The site and the Authenticator both read time through `clock`, which returns this variable.
  // The test moves it by hand, so the log budget sees exactly 100 ms between guesses and a full
  // minute later on.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  const web::SteadyClock clock = [&now] { return now; };
  web::ConsoleSite site(std::make_unique<NoBackend>(),
                        std::make_shared<web::Authenticator>("admin", "s3cret", clock), nullptr,
                        clock);
  // Posts a wrong secret for "admin" from peer 10.2.0.<peer> and returns the status. A distinct
  // address per guess keeps one peer's repeated failures from shaping the result.
  const auto guess = [&](int peer) {
    web::WebRequest request;
    request.method = "POST";
    request.path = "/api/login";
    request.contentType = "application/json";
    request.body = R"({"user":"admin","secret":"wrong"})";
    request.peer = "10.2.0." + std::to_string(peer);
    return site.Handle(request).status;
  };
  // 200 guesses from as many peers over 20 s: the budget judges 10 a second.
  int judged = 0;
  for (int i = 0; i < 200; ++i) {
    judged += guess(i) == 401 ? 1 : 0;
    now += 100ms;
  }
  // Only answers of 401 count as judged. `judged` is later used to work out how many log lines
  // were dropped.
  EXPECT_GT(judged, 100);
  const std::string log = CapturedLog::Instance().Text();
  // More than 100 failures produce only five lines. No dropped count is written yet, because it
  // rides on the next line the budget lets through.
  EXPECT_EQ(CountLines(log, "Web login failed from"), 5u) << log;
  EXPECT_EQ(CountLines(log, "similar lines dropped"), 0u);
  // A minute on, the budget lets a line through again. That sixth line carries the count of lines
  // left out: with 200 judged it reads "(195 similar lines dropped)".
  now += 1min;
  EXPECT_EQ(guess(250), 401);
  const std::string later = CapturedLog::Instance().Text();
  EXPECT_EQ(CountLines(later, "Web login failed from"), 6u);
  EXPECT_NE(later.find("Web login failed from 10.2.0.250 (" + std::to_string(judged - 5) +
                       " similar lines dropped)"),
            std::string::npos)
      << later;
}

} // namespace
} // namespace lumatrek::test
