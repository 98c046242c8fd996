// The web console of a process in this program, through real HTTP and HTTPS clients.

#include "WebTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/MissingPeer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <sys/stat.h>

namespace lumatrek::test {
namespace {

using nlohmann::json;

// Gives the running test's name, which the fixture uses to build a different secret for each test.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Each test gets its own storage directory, login settings, process and pair of free ports. Any
// server a test leaves running is stopped in TearDown.
class LocalConsoleTest : public ::testing::Test {
protected:
  // Installed once for the whole suite, so each test only clears the log and reads it.
  static void SetUpTestSuite() { CapturedLog::Instance().Install(); }

  // Stops every server still recorded, expecting 0 from each. A failed stop is reported against
  // the test that started the server.
  void TearDown() override {
    for (WebserverHandle h : handles_) {
      EXPECT_EQ(lumatrek_Webserver_Stop(h, kSafetyMs), 0);
    }
  }

  // A handle is recorded only when it is not -1, so TearDown never stops a server that was never
  // created.
  WebserverHandle Start(ProcessHandle p, int http, int https) {
    const WebserverHandle h = lumatrek_Webserver(http, https, p);
    if (h != -1) {
      handles_.push_back(h);
    }
    return h;
  }
  // Uses the fixture's process, HTTP port and HTTPS port.
  WebserverHandle Start() { return Start(process.Get(), httpPort, httpsPort); }
  // The handle leaves the list before it is stopped, so TearDown does not stop it a second time.
  int Stop(WebserverHandle h, int timeoutMs = kSafetyMs) {
    std::erase(handles_, h);
    return lumatrek_Webserver_Stop(h, timeoutMs);
  }

  // A unique secret per test, so that each test gets a login of its own (no back-off
  // carried over from another test).
  const std::string secret = "secret-" + TestName();
  // Declared before the process, which is built from its path.
  TempDir storage;
  // Declared before the process, so these login settings are in force when the fixture's server
  // starts.
  LoginEnv env{"admin", secret};
  Process process{storage.String()};
  // Each call gives its own port. HTTP and HTTPS never share one.
  const uint16_t httpPort = FreeTcpPort();
  const uint16_t httpsPort = FreeTcpPort();

  std::vector<WebserverHandle> handles_;
};

// One unauthenticated client reads the page, the full tree, the meters alone and the session
// state.
TEST_F(LocalConsoleTest, ServesPageTreeAndMeters) {
  ASSERT_NE(Start(), -1);
  ConsoleClient client(httpPort);

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("LUMATREK.ZT"), std::string::npos);

  // Tree holds the settings at their defaults (input gain 0), the library's version and the live
  // meters.
  const json tree = client.Tree();
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree["in"]["gain"], 0.0);
  EXPECT_EQ(tree["version"], lumatrek_GetVersion());
  EXPECT_TRUE(tree["meters"]["out"].contains("left"));

  auto meters = client.Get("/api/meters");
  ASSERT_TRUE(meters);
  EXPECT_EQ(meters->status, 200);
  const json m = json::parse(meters->body);
  EXPECT_TRUE(m.contains("meters"));
  EXPECT_EQ(m["version"], lumatrek_GetVersion());
  // The meters endpoint omits the settings branches, so "in" must be missing.
  EXPECT_FALSE(m.contains("in"));

  auto session = client.Get("/api/session");
  ASSERT_TRUE(session);
  // Login is enabled because the fixture set a user and secret, but this client has not logged in.
  EXPECT_EQ(json::parse(session->body), (json{{"loginEnabled", true}, {"loggedIn", false}}));
}

TEST_F(LocalConsoleTest, ChangeIsRefusedWithoutLoginAndWithAWrongSecret) {
  ASSERT_NE(Start(), -1);
  ConsoleClient client(httpPort);
  const std::string change = R"({"in":{"gain":-6}})";

  // With no session cookie the change is refused before its body matters.
  auto res = client.Post("/api/set", change);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  // Cleared here, so the log check below sees only this test's failures.
  CapturedLog::Instance().Clear();
  const auto attempt = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Login("admin", secret + "x"), 401);
  // Right secret but wrong user. A 429 shows the back-off, not the credentials, decided the
  // answer.
  const int retry = client.Login("root", secret);
  // The back-off after the first failure lasts a second: a retry answered within a second
  // of the first attempt's start fell inside it; on a slower machine it may have ended.
  if (std::chrono::steady_clock::now() - attempt < std::chrono::seconds(1)) {
    EXPECT_EQ(retry, 429) << "a retry right after a failure waits";
  } else {
    // Once the back-off has ended, the wrong user gives a plain 401.
    EXPECT_TRUE(retry == 429 || retry == 401) << retry;
  }
  // The failure is logged with the client's address, here the loopback address.
  EXPECT_TRUE(CapturedLog::Instance().Contains("Web login failed from 127.0.0.1"));

  res = client.Post("/api/set", change);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // Gain is still 0 after every refusal.
  EXPECT_EQ(client.Tree()["in"]["gain"], 0.0);
}

TEST_F(LocalConsoleTest, LoggedInUserChangesSettings) {
  ASSERT_NE(Start(), -1);
  ConsoleClient client(httpPort);
  ASSERT_EQ(client.Login("admin", secret), 200);
  // The Set-Cookie header the login answer carried.
  const std::string cookie = client.SetCookieHeader();
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos)
      << "a Secure cookie would never come back over HTTP";

  auto res = client.Post("/api/set", R"({"in":{"gain":-6}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The answer repeats exactly the change that was applied, with the number as a double.
  EXPECT_EQ(json::parse(res->body), (json{{"in", {{"gain", -6.0}}}}));
  EXPECT_EQ(client.Tree()["in"]["gain"], -6.0);

  struct Case {
    std::string body;
    std::string type;
    int status;
  };
  // Every case must fail with its status and a JSON body holding "error". Of them, only the last
  // is refused for its content type rather than its body.
  const Case refused[] = {
      {R"({"in":{"gain":99}})", "application/json", 400},                     // out of range
      {R"({"in":{"loudness":1}})", "application/json", 400},                  // unknown key
      {R"({"meters":{"in":{"left":0}}})", "application/json", 400},           // read-only branch
      {R"({"in":{"gain":-1})", "application/json", 400},                      // bad JSON
      {R"([1,2])", "application/json", 400},                                  // not an object
      {R"({})", "application/json", 400},                                     // nothing to set
      {std::string(40, '[') + std::string(40, ']'), "application/json", 400}, // too deep
      {R"({"in":{"gain":-3}})", "text/plain", 415}, // what a cross-site form could send
  };
  // The client stays logged in across the cases, so no refusal comes from a missing session.
  for (const Case &c : refused) {
    res = client.Post("/api/set", c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_TRUE(json::parse(res->body).contains("error")) << c.body;
  }
  EXPECT_EQ(client.Tree()["in"]["gain"], -6.0) << "a refused change changes nothing";

  // Logout takes an empty body.
  res = client.Post("/api/logout", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client.Post("/api/set", R"({"in":{"gain":-3}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << "the session ended with the logout";
}

// Neither user nor secret is set, and both are unset before Start. Login is disabled: a login
// attempt and a change both get 403, not 401, while reading and health still work.
TEST_F(LocalConsoleTest, WithoutUserTheConsoleIsReadOnly) {
  LoginEnv noUser{std::nullopt, std::nullopt};
  ASSERT_NE(Start(), -1);
  ConsoleClient client(httpPort);
  auto session = client.Get("/api/session");
  ASSERT_TRUE(session);
  EXPECT_EQ(json::parse(session->body)["loginEnabled"], false);
  EXPECT_EQ(client.Login("", ""), 403);
  auto res = client.Post("/api/set", R"({"in":{"gain":-6}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(client.Tree()["in"]["gain"], 0.0);
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Before any SetAppHealth, /health answers 200 with a non-empty plain-text body.
TEST_F(LocalConsoleTest, HealthAnswersWhatTheHostLastSet) {
  ASSERT_NE(Start(), -1);
  ConsoleClient client(httpPort);
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // rfind at position 0 is a prefix test, so a charset parameter after "text/plain" still passes.
  EXPECT_EQ(health->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_FALSE(health->body.empty());

  struct Case {
    int code;
    const char *type;
    const char *text;
  };
  const Case cases[] = {
      {503, "text/plain; charset=UTF-8", "(10.0.0.5) Waiting leadership (current:10.0.0.7)"},
      {200, "text/plain; charset=UTF-8", "(10.0.0.5) I am Leader (10.0.0.5)"},
      {500, "application/json", R"({"ok":false})"},
  };
  for (const Case &c : cases) {
    // Sets the status, content type and body that /health returns for this process. Each case is
    // read back unchanged.
    lumatrek_Webserver_SetAppHealth(process.Get(), c.code, c.type, c.text);
    health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, c.code);
    EXPECT_EQ(health->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(health->body, c.text);
  }
  // Values that HTTP cannot carry are refused; the last good health stays.
  lumatrek_Webserver_SetAppHealth(process.Get(), 42, "text/plain", "bad code");
  // A CR LF in the type would add a header line, so this call must be refused too.
  lumatrek_Webserver_SetAppHealth(process.Get(), 200, "text/plain\r\nX-Injected: 1", "bad type");
  health = client.Get("/health");
  ASSERT_TRUE(health);
  // 500 is the status of the last accepted case, the JSON one, so both refused calls left it in
  // place.
  EXPECT_EQ(health->status, 500);
  EXPECT_FALSE(health->has_header("X-Injected"));
}

// As the cases show, bit 1 means the HTTP listener is up and bit 2 means the HTTPS listener is up.
// Port 0 asks for no listener, and a taken port drops only its own bit while the handle stays
// valid.
TEST_F(LocalConsoleTest, StatusBitsTellWhichListenersAreUp) {
  // A port held by another program: here a plain socket that is not the library's.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const uint16_t takenPort = FreeTcpPort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(takenPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  struct Case {
    int http;
    int https;
    int status;
  };
  const Case cases[] = {
      {FreeTcpPort(), FreeTcpPort(), 3}, {FreeTcpPort(), 0, 1},         {0, FreeTcpPort(), 2},
      {takenPort, FreeTcpPort(), 2},     {FreeTcpPort(), takenPort, 1}, {0, 0, 0},
  };
  // Each case is stopped before the next starts, so no case sees ports held by an earlier one.
  for (const Case &c : cases) {
    const WebserverHandle h = Start(process.Get(), c.http, c.https);
    ASSERT_NE(h, -1);
    EXPECT_EQ(lumatrek_Webserver_Status(h), c.status) << c.http << "/" << c.https;
    EXPECT_EQ(Stop(h), 0);
  }
  ::close(holder);
  // An unknown handle reports no listeners, and stopping it fails.
  EXPECT_EQ(lumatrek_Webserver_Status(-1), 0);
  EXPECT_NE(lumatrek_Webserver_Stop(-1, 100), 0);
}

// Three rounds on the same two ports show that each stop really frees them for the next start.
TEST_F(LocalConsoleTest, StopFreesThePortsAndTheyCanBeBoundAgain) {
  for (int round = 0; round < 3; ++round) {
    const WebserverHandle h = Start();
    ASSERT_NE(h, -1);
    ASSERT_EQ(lumatrek_Webserver_Status(h), 3) << "round " << round;
    ConsoleClient client(httpPort);
    ASSERT_TRUE(client.Get("/health")); // leaves a kept-alive connection behind
    EXPECT_EQ(Stop(h), 0);
    // Get returns an empty result when the connection is refused.
    EXPECT_FALSE(ConsoleClient(httpPort).Get("/health")) << "nothing listens after the stop";
  }
  // A client stuck half-way through its request cannot hold the port either.
  const WebserverHandle h = Start();
  // Sends headers without the closing blank line, so the server keeps waiting for the rest.
  TcpConnection stuck(httpPort);
  ASSERT_TRUE(stuck.Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  // A 100 ms timeout. A result of 1 reports threads that had not finished in time.
  const int result = Stop(h, 100);
  EXPECT_TRUE(result == 0 || result == 1) << "late threads may be reported, never a failure";
  // Free for anyone, not only for the library.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(httpPort);
  // SO_REUSEADDR lets the bind ignore TIME_WAIT entries from the earlier connections. Without it
  // the bind could fail even though no server listens.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ::close(fd);
}

// Both processes share one storage directory and the same two ports. Each has a different health
// body, so the answer shows which server took the request.
TEST_F(LocalConsoleTest, SecondServerOfTheProgramTakesOverThePorts) {
  Process next(storage.String());
  lumatrek_Webserver_SetAppHealth(process.Get(), 200, "text/plain", "first");
  lumatrek_Webserver_SetAppHealth(next.Get(), 200, "text/plain", "second");
  const WebserverHandle first = Start();
  const WebserverHandle second = Start(next.Get(), httpPort, httpsPort);
  ASSERT_NE(second, -1);
  // Both report full status, so the later start succeeded on the ports the first one holds.
  EXPECT_EQ(lumatrek_Webserver_Status(first), 3);
  EXPECT_EQ(lumatrek_Webserver_Status(second), 3);

  ConsoleClient client(httpPort);
  EXPECT_EQ(client.Get("/health")->body, "second");
  // Stopping the older server must not close the ports the newer one now serves.
  EXPECT_EQ(Stop(first), 0);
  EXPECT_EQ(client.Get("/health")->body, "second") << "the port stays with the newer server";
  // The HTTPS port was taken over too.
  EXPECT_EQ(ConsoleClient(httpsPort, true).Get("/health")->body, "second");
  EXPECT_EQ(Stop(second), 0);
  EXPECT_FALSE(ConsoleClient(httpPort).Get("/health"));
}

// Handshake with the given protocol range; the subject of the server's certificate, or
// empty when the handshake failed.
std::string TlsHandshake(uint16_t port, int version) {
  // Min and max are set to the same version, so the client offers exactly one protocol version.
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0); // let the client offer old versions
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  std::string subject;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Connects over loopback only. If the connect fails, the subject stays empty.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_connect returns 1 only when the handshake completed.
    if (SSL_connect(ssl) == 1) {
      // The get1 call takes a reference of its own, which X509_free releases.
      if (X509 *cert = SSL_get1_peer_certificate(ssl)) {
        char name[256];
        // Writes the name in slash form such as "/CN=name", truncated to fit the 256-byte buffer.
        X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
        subject = name;
        X509_free(cert);
      }
      SSL_shutdown(ssl);
    }
    // The SSL object is freed whether or not the handshake succeeded.
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  // Drops errors left by a failed handshake, so they do not show up in later OpenSSL calls on this
  // thread.
  ERR_clear_error();
  return subject;
}

TEST_F(LocalConsoleTest, HttpsOffersTls12AndNewerOnly) {
  ASSERT_NE(Start(), -1);
  // TLS 1.1 is refused while 1.2 and 1.3 complete.
  EXPECT_EQ(TlsHandshake(httpsPort, TLS1_1_VERSION), "");
  EXPECT_NE(TlsHandshake(httpsPort, TLS1_2_VERSION), "");
  EXPECT_NE(TlsHandshake(httpsPort, TLS1_3_VERSION), "");

  ConsoleClient client(httpsPort, true);
  EXPECT_EQ(client.Tree()["in"]["gain"], 0.0);
  ASSERT_EQ(client.Login("admin", secret), 200);
  // Over HTTPS the cookie carries Secure, unlike the HTTP login test.
  EXPECT_NE(client.SetCookieHeader().find("; Secure"), std::string::npos);
  auto res = client.Post("/api/set", R"({"limiter":{"ceiling":-1}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LocalConsoleTest, HttpsUsesTheConfiguredCertificate) {
  const std::string cert = storage.String() + "/cert.pem";
  const std::string key = storage.String() + "/key.pem";
  // A self-signed P-256 certificate with the subject CN=console-test and an unencrypted key,
  // written into the test's storage directory.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-subj /CN=console-test -days 2 -keyout " +
                           key + " -out " + cert + " 2>/dev/null";
  // Without the openssl command the test reports a missing peer instead of failing.
  if (!testsupport::OnPath("openssl")) {
    return testsupport::MissingPeer("the openssl command is missing");
  }
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  {
    // Both variables hold only inside this block. The server started here reads them when it
    // starts.
    ScopedEnv c("SSL_CERTIFICATE_PATH", cert), k("SSL_PRIVATE_PATH", key);
    ASSERT_NE(Start(), -1);
    // The subject returned is the generated certificate's, not a built-in one.
    EXPECT_EQ(TlsHandshake(httpsPort, TLS1_3_VERSION), "/CN=console-test");
  }
  // Half a configuration is an error, not a silent fallback.
  ScopedEnv c("SSL_CERTIFICATE_PATH", cert), k("SSL_PRIVATE_PATH", std::nullopt);
  // HTTP port 0, so the status reflects only the HTTPS listener. 0 shows it stayed down.
  const WebserverHandle h = Start(process.Get(), 0, FreeTcpPort());
  EXPECT_EQ(lumatrek_Webserver_Status(h), 0);
}

TEST_F(LocalConsoleTest, GeneratedSecretIsStoredPrivatelyAndNeverLogged) {
  // A user with no secret makes the server generate one and keep it in the storage directory.
  LoginEnv noSecret{"operator", std::nullopt};
  CapturedLog::Instance().Clear();
  ASSERT_NE(Start(), -1);

  const std::string path = storage.String() + "/web_secret";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string generated;
  // Reads the first whitespace-separated token, which is the secret.
  std::ifstream(path) >> generated;
  ASSERT_GE(generated.size(), 16u);

  EXPECT_TRUE(CapturedLog::Instance().Contains(path)) << "the log tells where the secret is";
  EXPECT_FALSE(CapturedLog::Instance().Contains(generated));

  ConsoleClient client(httpPort);
  ASSERT_EQ(client.Login("operator", generated), 200);
  // A successful login with the secret does not log it either.
  EXPECT_FALSE(CapturedLog::Instance().Contains(generated));

  // The next web server of this program (a re-created instance) keeps the same secret.
  Process next(storage.String());
  // Same storage and ports. The new server must reuse the stored secret rather than write a new
  // one.
  ASSERT_NE(Start(next.Get(), httpPort, httpsPort), -1);
  std::string again;
  std::ifstream(path) >> again;
  EXPECT_EQ(again, generated);
}

TEST_F(LocalConsoleTest, GeneratedSecretStaysOutOfAReadOnlyStorage) {
  LoginEnv noSecret{"operator", std::nullopt};
  TempDir readOnly;
  // STORAGE_RO=1 marks this process's storage as read-only. The server must then keep the
  // generated secret elsewhere.
  Process roProcess(readOnly.String(), {{"STORAGE_RO", "1"}});
  ASSERT_NE(roProcess.Get(), nullptr);
  CapturedLog::Instance().Clear();
  // HTTPS port 0, so only HTTP is started.
  ASSERT_NE(Start(roProcess.Get(), httpPort, 0), -1);

  struct stat st {};
  EXPECT_NE(::stat((readOnly.String() + "/web_secret").c_str(), &st), 0);
  // The log still tells where the secret is: a private file elsewhere.
  const std::string logged = CapturedLog::Instance().Text();
  const std::string marker = "its secret is in ";
  const auto at = logged.find(marker);
  ASSERT_NE(at, std::string::npos) << logged;
  // The path runs from just after the marker to the next space. If there is none, find gives npos,
  // the length is huge, and substr takes the rest of the log.
  const std::string path = logged.substr(at + marker.size(), logged.find(' ', at + marker.size()) -
                                                                 (at + marker.size()));
  std::string generated;
  std::ifstream(path) >> generated;
  ASSERT_GE(generated.size(), 16u) << path;
  ConsoleClient client(httpPort);
  EXPECT_EQ(client.Login("operator", generated), 200);
}

// Raw requests bypass the HTTP client so that malformed ones reach the server. The session logged
// in here is used afterwards to check that nothing changed.
TEST_F(LocalConsoleTest, BadRequestsGetClientErrorsAndChangeNothing) {
  ASSERT_NE(Start(), -1);
  ConsoleClient client(httpPort);
  ASSERT_EQ(client.Login("admin", secret), 200);

  // Ends the headers and asks the server to close after one answer.
  const std::string end = "Connection: close\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  };
  // Header and path sizes are 40000 bytes. The login body is exactly the 9 declared bytes of
  // cut-off JSON. The unknown method BREW gets 404, while a known method on /api/set gets 405.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n" + end, 431},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n" + end, 414},
      {"GET /../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n" + end, 404},
      {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n" + end, 404},
      {"GET /api/../../etc/passwd HTTP/1.1\r\nHost: x\r\n" + end, 404},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n" + end, 404},
      {"DELETE /api/set HTTP/1.1\r\nHost: x\r\n" + end, 405},
      {"GET /api/set HTTP/1.1\r\nHost: x\r\n" + end, 405},
      {"BREW /pot HTTP/1.1\r\nHost: x\r\n" + end, 404},
      {"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 9\r\n" +
           end + "{\"user\":1",
       400},
      {"POST /api/set HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 5000\r\n" +
           end + std::string(5000, ' '),
       413},                  // a little over what a change of settings takes
      {"garbage\r\n\r\n", 0}, // the connection is closed without an answer
  };
  for (const Case &c : cases) {
    // A status of 0 means no answer was read before the connection closed.
    const std::string answer = RawExchange(httpPort, c.request);
    EXPECT_EQ(StatusOf(answer), c.status) << c.request.substr(0, 60);
    // "root:" would appear only if the system's password file leaked into an answer.
    EXPECT_EQ(answer.find("root:"), std::string::npos);
  }
  // A string where a number belongs is rejected like the other invalid bodies.
  auto res = client.Post("/api/set", "{\"in\":{\"gain\":\"loud\"}}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Gain is still 0, so neither the raw requests nor the rejected change altered settings.
  EXPECT_EQ(client.Tree()["in"]["gain"], 0.0);
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  // The server still answers normally after all the bad requests.
  EXPECT_EQ(health->status, 200);
}

} // namespace
} // namespace lumatrek::test
