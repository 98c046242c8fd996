// webfront in front of a real rtpproc (raw mode, idle on a pipe the test holds open) and its
// JSON port: the page on both ports, a person in headless Chromium who logs in through
// webfront and changes the input gain, and an instance that goes away and comes back.

#include "lumatrek.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/DevTools.h"
#include "testsupport/FreePort.h"
#include "testsupport/MissingPeer.h"
#include "testsupport/Sockets.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using nlohmann::json;
using namespace testsupport;

const std::string kWebfront = WEBFRONT_BINARY;
const std::string kRtpproc = RTPPROC_BINARY;
constexpr const char *kUser = "operator";
constexpr const char *kSecret = "webfront-e2e-secret";

std::string Port(std::uint16_t port) { return std::to_string(port); }

void ExpectEndsWithStatus0(ChildProcess &child) {
  child.Signal(SIGTERM);
  const ExitStatus end = child.Wait();
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << child.Stderr();
  EXPECT_EQ(end.code, 0) << child.Stderr();
}

class WebfrontEndToEnd : public testing::Test {
protected:
  void SetUp() override {
    if (!HaveChromium()) {
      return MissingPeer("chromium is not installed");
    }
    // rtpproc's raw input: a pipe that never delivers nor ends while the test holds it.
    const std::string fifo = (dir.Path() / "input").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
  }
  void TearDown() override {
    if (input >= 0) {
      ::close(input);
    }
  }

  // An rtpproc in raw mode that keeps its settings in the test's storage directory.
  std::unique_ptr<ChildProcess> StartRtpproc() {
    ChildOptions options = Command({kRtpproc, "-r", "-D", storage.String(), "-j", Port(jsonPort)});
    options.stdinPath = (dir.Path() / "input").string();
    auto child = std::make_unique<ChildProcess>(options);
    EXPECT_TRUE(child->AwaitStderr("JSON control port " + Port(jsonPort) + " listening\n"))
        << child->Stderr();
    return child;
  }

  // webfront pointed at that rtpproc, with a login; back once both ports are reported.
  std::unique_ptr<ChildProcess> StartWebfront() {
    auto child = std::make_unique<ChildProcess>(
        Command({kWebfront, "-vvv", "-i", "127.0.0.1", "-p", Port(jsonPort), "-w", Port(httpPort),
                 "-s", Port(httpsPort)},
                {{"SETUP_USER", kUser}, {"SETUP_SECRET", kSecret}}));
    EXPECT_TRUE(child->AwaitStderr("VERB3 Web server listening on port " + Port(httpsPort) + "\n"))
        << child->Stderr();
    EXPECT_NE(child->Stderr().find("VERB3 Web server listening on port " + Port(httpPort) + "\n"),
              std::string::npos)
        << child->Stderr();
    return child;
  }

  double GainAtTheJsonPort() {
    TcpConnection control(jsonPort);
    const std::string answer = control.Ask(R"({"get":null})");
    return answer.empty() ? -1000.0 : json::parse(answer)["in"]["gain"].get<double>();
  }

  // The page's address on the HTTP or HTTPS port.
  std::string Url(bool tls) const {
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + Port(tls ? httpsPort : httpPort) + "/";
  }

  TempDir dir;
  TempDir storage;
  TempDir profile;
  int input = -1;
  const std::uint16_t jsonPort = FreeTcpPort();
  const std::uint16_t httpPort = FreeTcpPort();
  const std::uint16_t httpsPort = FreeTcpPort();
};

// Loads the page and waits until its first round of requests is done.
void Open(Page &page, const std::string &url) {
  page.Navigate(url);
  EXPECT_EQ(page.WaitResponse(url)["params"]["response"]["status"], 200);
  page.WaitUntil("document.body.dataset.ready === '1'");
}

void LogIn(Page &page) {
  page.Type("user", kUser);
  page.Type("secret", kSecret);
  page.Click("login");
  EXPECT_EQ(page.WaitResponse("/api/login")["params"]["response"]["status"], 200);
  page.WaitUntil("!document.getElementById('setting-in-gain').disabled");
}

void SetGain(Page &page, const std::string &value) {
  page.WaitUntil("!document.getElementById('setting-in-gain').disabled");
  page.Type("setting-in-gain", value);
  page.Click("apply-in-gain");
  EXPECT_EQ(page.WaitResponse("/api/set")["params"]["response"]["status"], 200);
}

void ExpectNoPageErrors(const Page &page) {
  for (const std::string &error : page.Errors()) {
    ADD_FAILURE() << "page error: " << error;
  }
}

TEST_F(WebfrontEndToEnd, PageOnBothPortsAndABrowserChangesTheGainThroughWebfront) {
  auto rtpproc = StartRtpproc();
  auto webfront = StartWebfront();

  // Both ports serve the page; HTTPS with the certificate the library made for itself.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(Url(tls));
    const std::string body = (dir.Path() / "page").string();
    ChildOptions curl = Command({"curl", "--silent", "--insecure", "--max-time", "60", "--output",
                                 body, "--write-out", "%{http_code}", Url(tls)});
    curl.stdoutPath = (dir.Path() / "status").string();
    const Finished fetched = RunToEnd(curl);
    EXPECT_EQ(fetched.status.code, 0) << fetched.err;
    EXPECT_EQ(ReadFile(curl.stdoutPath), "200");
    EXPECT_NE(ReadFile(body).find("LUMATREK.ZT"), std::string::npos);
  }

  {
    Chromium browser(profile.String(), std::string(SCREENSHOT_DIR) + "/chromium.log");
    Page page(browser);
    Open(page, Url(true));
    EXPECT_EQ(page.Evaluate("document.getElementById('setting-in-gain').disabled"), true)
        << "settings are locked before the login";
    LogIn(page);
    SetGain(page, "-9.5");
    EXPECT_EQ(GainAtTheJsonPort(), -9.5);
    page.WaitUntil("document.getElementById('who').textContent === 'logged in as operator'");
    EXPECT_TRUE(page.Screenshot(std::string(SCREENSHOT_DIR) + "/webfront_console.png"));
    ExpectNoPageErrors(page);
  }
  ExpectEndsWithStatus0(*webfront);
  ExpectEndsWithStatus0(*rtpproc);
}

TEST_F(WebfrontEndToEnd, UnreachableInstanceIsReportedAndFollowedWhenItComesBack) {
  auto rtpproc = StartRtpproc();
  auto webfront = StartWebfront();
  const char *banner = "document.getElementById('banner').classList.contains('show')";
  {
    Chromium browser(profile.String(), std::string(SCREENSHOT_DIR) + "/chromium-restart.log");
    Page page(browser);
    Open(page, Url(false));
    EXPECT_EQ(page.Evaluate(banner), false);
    LogIn(page);

    ExpectEndsWithStatus0(*rtpproc);
    // The page is still served, and says the instance cannot be reached.
    Open(page, Url(false));
    page.WaitUntil(banner);

    rtpproc = StartRtpproc(); // the same port, without touching webfront
    page.WaitUntil(std::string("!") + banner);
    SetGain(page, "-4");
    EXPECT_EQ(GainAtTheJsonPort(), -4.0);
  }
  ExpectEndsWithStatus0(*webfront);
  ExpectEndsWithStatus0(*rtpproc);
}

} // namespace
