#pragma once

// Headless Chromium driven through the DevTools protocol over its debugging pipe (fd 3 in,
// fd 4 out, messages ended by a NUL byte), for end-to-end tests of the web console: a page
// is loaded, typed into and clicked as a person would, and its requests and errors are
// watched. Every wait has a safety limit: a stuck browser fails the test (the call throws)
// instead of hanging it.

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

inline constexpr const char *kChromiumPath = "/usr/bin/chromium";

// Whether Debian's chromium is installed (tests skip without it).
bool HaveChromium();

class Chromium {
public:
  // Starts a headless browser with its own profile directory; its output goes to logFile.
  Chromium(const std::string &profileDir, const std::string &logFile);
  // Asks the browser to close and waits for it to end; kills it when it does not.
  ~Chromium();
  Chromium(const Chromium &) = delete;
  Chromium &operator=(const Chromium &) = delete;

  // Sends a command (to a page session when given) and returns its result; events that
  // arrive meanwhile are kept.
  nlohmann::json Call(const std::string &method, nlohmann::json params = nlohmann::json::object(),
                      const std::string &session = {});

  // Waits for the first event that match accepts (kept events first) and removes it.
  template <typename Match> nlohmann::json WaitEvent(Match match) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          nlohmann::json event = std::move(*it);
          events_.erase(it);
          return event;
        }
      }
      events_.push_back(Next());
    }
  }

  const std::vector<nlohmann::json> &Events() const { return events_; }

private:
  nlohmann::json Next();

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int lastId_ = 0;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
};

// One page of the browser, with helpers that act as a person would.
class Page {
public:
  explicit Page(Chromium &browser);

  nlohmann::json Call(const std::string &method, nlohmann::json params = nlohmann::json::object());

  // Loads the address and waits for the page's load event.
  void Navigate(const std::string &url);

  // Evaluates an expression in the page, awaiting it when it is a promise.
  nlohmann::json Evaluate(const std::string &expression);

  // Returns once the condition holds in the page (checked on each animation frame).
  void WaitUntil(const std::string &condition);

  void Click(const std::string &id);
  // Clicks the input, selects what it holds and types the text over it.
  void Type(const std::string &id, const std::string &text);

  // The response event of the next request to path that completes.
  nlohmann::json WaitResponse(const std::string &path);

  // Writes a PNG of the page; false when the browser sent none.
  bool Screenshot(const std::string &file);

  // Errors the page produced: exceptions, console.error calls and error log entries.
  std::vector<std::string> Errors() const;

private:
  Chromium &browser_;
  std::string session_;
};

} // namespace testsupport
