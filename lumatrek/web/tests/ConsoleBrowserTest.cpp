// End to end in headless Chromium: a person logs in on the console page, changes the input
// gain, and the processing instance's JSON control port reports the new value.

#include "WebTestSupport.h"
#include "testsupport/DevTools.h"
#include "testsupport/MissingPeer.h"

#include <gtest/gtest.h>

namespace lumatrek::test {
namespace {

using nlohmann::json;
using testsupport::Chromium;
using testsupport::Page;

TEST(ConsoleBrowserTest, LogInChangeGainAndReadItBackFromTheControlPort) {
  // Without Chromium the test is reported through MissingPeer and returns instead of failing.
  if (!testsupport::HaveChromium()) {
    return testsupport::MissingPeer("chromium is not installed");
  }
  CapturedLog::Instance().Install();
  LoginEnv env{"admin", "browser-secret"};
  TempDir storage;
  TempDir profile;
  Process process(storage.String());
  const uint16_t jsonPort = FreeTcpPort();
  ASSERT_EQ(process.StartUpdate(jsonPort), 0);
  const uint16_t httpPort = FreeTcpPort();
  const WebserverHandle server = lumatrek_Webserver(httpPort, 0, process.Get());
  // Only bit 0 is set, because the HTTPS port is 0.
  ASSERT_EQ(lumatrek_Webserver_Status(server), 1);

  {
    Chromium browser(profile.String(), std::string(SCREENSHOT_DIR) + "/chromium.log");
    Page page(browser);
    page.Navigate("http://127.0.0.1:" + std::to_string(httpPort) + "/");
    // The page sets this flag on its body once it is ready.
    page.WaitUntil("document.body.dataset.ready === '1'");
    EXPECT_EQ(page.Evaluate("document.getElementById('version').textContent"),
              lumatrek_GetVersion());
    EXPECT_EQ(page.Evaluate("document.getElementById('setting-in-gain').disabled"), true)
        << "settings are locked before the login";

    page.Type("user", "admin");
    page.Type("secret", "browser-secret");
    page.Click("login");
    // WaitResponse returns the DevTools event of the response; the status sits under
    // params.response.
    EXPECT_EQ(page.WaitResponse("/api/login")["params"]["response"]["status"], 200);
    page.WaitUntil("!document.getElementById('setting-in-gain').disabled");

    page.Type("setting-in-gain", "-9.5");
    page.Click("apply-in-gain");
    EXPECT_EQ(page.WaitResponse("/api/set")["params"]["response"]["status"], 200);

    TcpConnection control(jsonPort);
    // The control port must report the value typed into the page.
    EXPECT_EQ(json::parse(control.Ask(R"({"get":null})"))["in"]["gain"], -9.5);

    page.WaitUntil("document.getElementById('who').textContent === 'logged in as admin'");
    EXPECT_TRUE(page.Screenshot(std::string(SCREENSHOT_DIR) + "/web_console.png"));
    // Any error the page raised fails the test.
    for (const std::string &error : page.Errors()) {
      ADD_FAILURE() << "page error: " << error;
    }
  }
  // The browser's scope ends before this line, so no connection of the page holds up the stop.
  EXPECT_EQ(lumatrek_Webserver_Stop(server, kSafetyMs), 0);
}

} // namespace
} // namespace lumatrek::test
