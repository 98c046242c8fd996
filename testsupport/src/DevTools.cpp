/*
 * Drives a headless Chromium over its DevTools pipe: Call writes NUL-terminated JSON commands with
 * rising ids and reads messages until the reply with the same id arrives, keeping every other
 * message in events_. Page opens a tab, attaches a flattened session to it and sends its commands
 * through the browser under that session id, so all pages share one pipe and one event list. Pages
 * hold a reference to the browser, which must outlive them.
 */
#include "testsupport/DevTools.h"

#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace {

using nlohmann::json;

// Longest wait in milliseconds for any message from the browser, and for it to exit after
// Browser.close.
constexpr int kSafetyMs = 30000;

bool Is(const json &event, const char *method) { return event.value("method", "") == method; }

} // namespace

bool HaveChromium() { return ::access(kChromiumPath, X_OK) == 0; }

Chromium::Chromium(const std::string &profileDir, const std::string &logFile) {
  int toBrowser[2];
  int fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const std::string profile = "--user-data-dir=" + profileDir;
  pid_ = ::fork();
  // In the child: with --remote-debugging-pipe the browser reads commands from descriptor 3 and
  // writes to 4, while its own output goes to the log file.
  if (pid_ == 0) {
    ::dup2(toBrowser[0], 3);
    ::dup2(fromBrowser[1], 4);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    const char *argv[] = {kChromiumPath,
                          "--headless",
                          "--no-sandbox",
                          "--disable-gpu",
                          "--disable-background-networking",
                          "--disable-component-update",
                          "--disable-sync",
                          "--disable-quic",
                          "--no-first-run",
                          "--ignore-certificate-errors",
                          "--remote-debugging-pipe",
                          "--window-size=1000,700",
                          profile.c_str(),
                          "about:blank",
                          nullptr};
    ::execv(kChromiumPath, const_cast<char *const *>(argv));
    ::_exit(127);
  }
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  out_ = toBrowser[1];
  in_ = fromBrowser[0];
}

Chromium::~Chromium() {
  // Asks the browser to shut down, then waits on a pidfd for up to kSafetyMs; if the request could
  // not be written, no pidfd was opened or the wait runs out, the browser is killed.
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

json Chromium::Call(const std::string &method, json params, const std::string &session) {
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
    // Replies to other ids and events that arrive first are kept in events_ rather than lost.
    if (reply.value("id", 0) == id) {
      if (reply.contains("error")) {
        throw std::runtime_error(method + ": " + reply["error"].dump());
      }
      return reply["result"];
    }
    events_.push_back(std::move(reply));
  }
}

json Chromium::Next() {
  for (;;) {
    // Messages are separated by NUL bytes; one read may bring part of a message or several, so the
    // buffer keeps whatever follows the first NUL for the next call.
    if (const auto end = buffer_.find('\0'); end != std::string::npos) {
      json message = json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      return message;
    }
    pollfd p{in_, POLLIN, 0};
    char chunk[65536];
    // Throws after kSafetyMs without data, and on end-of-file, so a browser that hangs or dies
    // fails the test instead of blocking it.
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

Page::Page(Chromium &browser) : browser_(browser) {
  const std::string target =
      browser_.Call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  // flatten makes the session's messages travel over this same pipe, tagged with its sessionId.
  session_ = browser_.Call("Target.attachToTarget",
                           {{"targetId", target}, {"flatten", true}})["sessionId"];
  for (const char *domain : {"Runtime.enable", "Log.enable", "Page.enable", "Network.enable"}) {
    Call(domain);
  }
}

json Page::Call(const std::string &method, json params) {
  return browser_.Call(method, std::move(params), session_);
}

void Page::Navigate(const std::string &url) {
  Call("Page.navigate", {{"url", url}});
  browser_.WaitEvent([&](const json &e) { return Is(e, "Page.loadEventFired"); });
}

json Page::Evaluate(const std::string &expression) {
  json result = Call("Runtime.evaluate",
                     {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (result.contains("exceptionDetails")) {
    throw std::runtime_error("page script failed: " + result["exceptionDetails"].dump());
  }
  // A result without a value field yields a null json.
  return result["result"].value("value", json());
}

void Page::WaitUntil(const std::string &condition) {
  // The promise checks the condition again on every animation frame, and awaitPromise holds the
  // call until the condition is true or Next gives up after kSafetyMs of silence.
  Evaluate("new Promise(done => { const check = () => (" + condition +
           ") ? done(true) : requestAnimationFrame(check); check(); })");
}

void Page::Click(const std::string &id) {
  // Finds the centre of the element's bounding box in viewport coordinates, then clicks there with
  // a press followed by a release.
  const json box = Evaluate("(() => { const r = document.getElementById('" + id +
                            "').getBoundingClientRect(); return {x: r.x + r.width / 2, y: "
                            "r.y + r.height / 2}; })()");
  for (const char *type : {"mousePressed", "mouseReleased"}) {
    Call("Input.dispatchMouseEvent",
         {{"type", type}, {"x", box["x"]}, {"y", box["y"]}, {"button", "left"}, {"clickCount", 1}});
  }
}

void Page::Type(const std::string &id, const std::string &text) {
  Click(id);
  // Selecting the field's content first makes the inserted text replace it instead of adding to
  // it.
  Evaluate("document.getElementById('" + id + "').select()");
  Call("Input.insertText", {{"text", text}});
}

json Page::WaitResponse(const std::string &path) {
  return browser_.WaitEvent([&](const json &e) {
    return Is(e, "Network.responseReceived") &&
           e["params"]["response"]["url"].get<std::string>().ends_with(path);
  });
}

bool Page::Screenshot(const std::string &file) {
  const std::string data = Call("Page.captureScreenshot", {{"format", "png"}})["data"];
  std::string png(data.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(png.data()),
                                reinterpret_cast<const unsigned char *>(data.data()),
                                static_cast<int>(data.size()));
  if (n <= 0) {
    return false;
  }
  // EVP_DecodeBlock writes a zero byte for each '=' of padding, so the length is cut by the
  // padding count: "TWE=" decodes to 3 bytes, and its one '=' leaves 2.
  png.resize(static_cast<std::size_t>(n) - std::count(data.end() - 2, data.end(), '='));
  std::ofstream(file, std::ios::binary) << png;
  return true;
}

std::vector<std::string> Page::Errors() const {
  std::vector<std::string> errors;
  for (const json &e : browser_.Events()) {
    // Only events from this page's session count; an error is an exception, a console.error call
    // or a log entry at level error.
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

} // namespace testsupport
