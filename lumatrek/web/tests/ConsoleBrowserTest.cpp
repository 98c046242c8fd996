// End to end in headless Chromium: a person logs in on the console page, changes the input
// gain, and the processing instance's JSON control port reports the new value. Chromium is
// driven through the DevTools protocol over its debugging pipe (fd 3 in, fd 4 out, messages
// ended by a NUL byte).

#include "WebTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace lumatrek::test {
namespace {

using nlohmann::json;

constexpr const char *kChromium = "/usr/bin/chromium";
constexpr int kSafetyMs = 30000; // a stuck browser fails the test instead of hanging it

class Chromium {
public:
  explicit Chromium(const std::string &profileDir, const std::string &logFile) {
    int toBrowser[2];
    int fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    const std::string profile = "--user-data-dir=" + profileDir;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toBrowser[0], 3);
      ::dup2(fromBrowser[1], 4);
      const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      const char *argv[] = {kChromium,
                            "--headless",
                            "--no-sandbox",
                            "--disable-gpu",
                            "--disable-background-networking",
                            "--disable-component-update",
                            "--disable-sync",
                            "--disable-quic",
                            "--no-first-run",
                            "--remote-debugging-pipe",
                            "--window-size=1000,700",
                            profile.c_str(),
                            "about:blank",
                            nullptr};
      ::execv(kChromium, const_cast<char *const *>(argv));
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    out_ = toBrowser[1];
    in_ = fromBrowser[0];
  }
  // Asks the browser to close and waits for it to end; kills it when it does not.
  ~Chromium() {
    const std::string close = json{{"id", ++lastId_}, {"method", "Browser.close"}}.dump() + '\0';
    const bool asked =
        ::write(out_, close.data(), close.size()) == static_cast<ssize_t>(close.size());
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{exited, POLLIN, 0};
    if (!asked || exited < 0 || ::poll(&p, 1, kSafetyMs) <= 0) {
      ::kill(pid_, SIGKILL);
    }
    ::waitpid(pid_, nullptr, 0);
    if (exited >= 0) {
      ::close(exited);
    }
    ::close(out_);
    ::close(in_);
  }
  Chromium(const Chromium &) = delete;
  Chromium &operator=(const Chromium &) = delete;

  // Sends a command (to a page session when given) and returns its result; events that
  // arrive meanwhile are kept.
  json Call(const std::string &method, json params = json::object(),
            const std::string &session = {}) {
    const int id = ++lastId_;
    json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) {
      message["sessionId"] = session;
    }
    const std::string text = message.dump() + '\0';
    if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to chromium");
    }
    for (;;) {
      json reply = Next();
      if (reply.value("id", 0) == id) {
        if (reply.contains("error")) {
          throw std::runtime_error(method + ": " + reply["error"].dump());
        }
        return reply["result"];
      }
      events_.push_back(std::move(reply));
    }
  }

  // Waits for the first event that `match` accepts (kept events first).
  template <typename Match> json WaitEvent(Match match) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          json event = std::move(*it);
          events_.erase(it);
          return event;
        }
      }
      events_.push_back(Next());
    }
  }

  const std::vector<json> &Events() const { return events_; }

private:
  json Next() {
    for (;;) {
      if (const auto end = buffer_.find('\0'); end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return message;
      }
      pollfd p{in_, POLLIN, 0};
      char chunk[65536];
      if (::poll(&p, 1, kSafetyMs) <= 0) {
        throw std::runtime_error("chromium did not answer");
      }
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) {
        throw std::runtime_error("chromium closed its pipe");
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int lastId_ = 0;
  std::string buffer_;
  std::vector<json> events_;
};

// One page of the browser, with helpers that act as a person would.
class Page {
public:
  explicit Page(Chromium &browser) : browser_(browser) {
    const std::string target =
        browser_.Call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    session_ = browser_.Call("Target.attachToTarget",
                             {{"targetId", target}, {"flatten", true}})["sessionId"];
    for (const char *domain : {"Runtime.enable", "Log.enable", "Page.enable", "Network.enable"}) {
      Call(domain);
    }
  }

  json Call(const std::string &method, json params = json::object()) {
    return browser_.Call(method, std::move(params), session_);
  }

  void Navigate(const std::string &url) {
    Call("Page.navigate", {{"url", url}});
    browser_.WaitEvent([&](const json &e) { return Is(e, "Page.loadEventFired"); });
  }

  // Evaluates an expression in the page, awaiting it when it is a promise.
  json Evaluate(const std::string &expression) {
    json result =
        Call("Runtime.evaluate",
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (result.contains("exceptionDetails")) {
      throw std::runtime_error("page script failed: " + result["exceptionDetails"].dump());
    }
    return result["result"].value("value", json());
  }

  // Resolves once the condition holds in the page (checked on each animation frame).
  void WaitUntil(const std::string &condition) {
    Evaluate("new Promise(done => { const check = () => (" + condition +
             ") ? done(true) : requestAnimationFrame(check); check(); })");
  }

  void Click(const std::string &id) {
    const json box = Evaluate("(() => { const r = document.getElementById('" + id +
                              "').getBoundingClientRect(); return {x: r.x + r.width / 2, y: "
                              "r.y + r.height / 2}; })()");
    for (const char *type : {"mousePressed", "mouseReleased"}) {
      Call("Input.dispatchMouseEvent", {{"type", type},
                                        {"x", box["x"]},
                                        {"y", box["y"]},
                                        {"button", "left"},
                                        {"clickCount", 1}});
    }
  }

  void Type(const std::string &id, const std::string &text) {
    Click(id);
    Evaluate("document.getElementById('" + id + "').select()");
    Call("Input.insertText", {{"text", text}});
  }

  // The response event of the next request to `path` that completes.
  json WaitResponse(const std::string &path) {
    return browser_.WaitEvent([&](const json &e) {
      return Is(e, "Network.responseReceived") &&
             e["params"]["response"]["url"].get<std::string>().ends_with(path);
    });
  }

  void Screenshot(const std::string &file) {
    const std::string data = Call("Page.captureScreenshot", {{"format", "png"}})["data"];
    std::string png(data.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(png.data()),
                                  reinterpret_cast<const unsigned char *>(data.data()),
                                  static_cast<int>(data.size()));
    ASSERT_GT(n, 0);
    png.resize(static_cast<std::size_t>(n) - std::count(data.end() - 2, data.end(), '='));
    std::ofstream(file, std::ios::binary) << png;
  }

  // Errors the page produced: exceptions, console.error calls and error log entries.
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const json &e : browser_.Events()) {
      if (e.value("sessionId", "") != session_) {
        continue;
      }
      const bool error = Is(e, "Runtime.exceptionThrown") ||
                         (Is(e, "Runtime.consoleAPICalled") && e["params"]["type"] == "error") ||
                         (Is(e, "Log.entryAdded") && e["params"]["entry"]["level"] == "error");
      if (error) {
        errors.push_back(e.dump());
      }
    }
    return errors;
  }

private:
  static bool Is(const json &event, const char *method) {
    return event.value("method", "") == method;
  }

  Chromium &browser_;
  std::string session_;
};

TEST(ConsoleBrowserTest, LogInChangeGainAndReadItBackFromTheControlPort) {
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  }
  CapturedLog::Instance().Install();
  LoginEnv env{"admin", "browser-secret"};
  ScratchDir storage;
  ScratchDir profile;
  Process process(storage.String());
  const uint16_t jsonPort = FreePort();
  ASSERT_EQ(process.StartUpdate(jsonPort), 0);
  const uint16_t httpPort = FreePort();
  const WebserverHandle server = lumatrek_Webserver(httpPort, 0, process.Get());
  ASSERT_EQ(lumatrek_Webserver_Status(server), 1);

  {
    Chromium browser(profile.String(), std::string(SCREENSHOT_DIR) + "/chromium.log");
    Page page(browser);
    page.Navigate("http://127.0.0.1:" + std::to_string(httpPort) + "/");
    page.WaitUntil("document.body.dataset.ready === '1'");
    EXPECT_EQ(page.Evaluate("document.getElementById('version').textContent"),
              lumatrek_GetVersion());
    EXPECT_EQ(page.Evaluate("document.getElementById('setting-in-gain').disabled"), true)
        << "settings are locked before the login";

    page.Type("user", "admin");
    page.Type("secret", "browser-secret");
    page.Click("login");
    EXPECT_EQ(page.WaitResponse("/api/login")["params"]["response"]["status"], 200);
    page.WaitUntil("!document.getElementById('setting-in-gain').disabled");

    page.Type("setting-in-gain", "-9.5");
    page.Click("apply-in-gain");
    EXPECT_EQ(page.WaitResponse("/api/set")["params"]["response"]["status"], 200);

    LineClient control(jsonPort);
    EXPECT_EQ(json::parse(control.Ask(R"({"get":null})"))["in"]["gain"], -9.5);

    page.WaitUntil("document.getElementById('who').textContent === 'logged in as admin'");
    page.Screenshot(std::string(SCREENSHOT_DIR) + "/web_console.png");
    for (const std::string &error : page.Errors()) {
      ADD_FAILURE() << "page error: " << error;
    }
  }
  EXPECT_EQ(lumatrek_Webserver_Stop(server, 5000), 0);
}

} // namespace
} // namespace lumatrek::test
