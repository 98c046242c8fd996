// The built program as a child process: where help, version and option errors go and with
// which exit status; the lines on its parameters and listening ports; a taken port; the stop.
// The processing instance it points at does not exist here: the web server serves anyway.

#include "lumatrek.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Emulator.h"
#include "testsupport/FreePort.h"
#include "testsupport/MissingPeer.h"
#include "testsupport/Sockets.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

const std::string kWebfront = WEBFRONT_BINARY;

// The expected first line of both -V and --help output, newline included.
std::string VersionLine() {
  return std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion() + "\n";
}

std::string Port(std::uint16_t port) { return std::to_string(port); }

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Runs the binary with standard output redirected to a file and checks four things: status 0,
// empty standard error, the version line first, and for --help a usage line that names the program
// by the path it was started with.
TEST(WebfrontProcess, HelpAndVersionGoToStandardOutputWithStatus0) {
  TempDir dir;
  const std::string out = (dir.Path() / "out").string();
  for (const char *option : {"-V", "--help"}) {
    SCOPED_TRACE(option);
    ChildOptions options = Command({kWebfront, option});
    options.stdoutPath = out;
    const Finished end = RunToEnd(options);
    ASSERT_TRUE(end.status.exited);
    EXPECT_EQ(end.status.code, 0);
    EXPECT_EQ(end.err, "");
    const std::string printed = ReadFile(out);
    // rfind at position 0 checks that the output starts with the version line.
    EXPECT_EQ(printed.rfind(VersionLine(), 0), 0u) << printed;
    if (option == std::string("--help")) {
      EXPECT_TRUE(Contains(printed, "\n" + kWebfront + " [-v] [-i process_ip]")) << printed;
    } else {
      EXPECT_EQ(printed, VersionLine());
    }
  }
}

// Each case's standard error must end with the program's own line. parserSpeaks says whether a
// parser diagnostic comes before that line, judged by standard error being longer than the line. A
// bad -a draws only the program's line. An unknown option, or -p with no argument after it, also
// draws the parser's message and is reported as an unknown letter.
TEST(WebfrontProcess, OptionErrorsEndWithStatus1) {
  const struct {
    std::vector<std::string> args;
    std::string last; // the program's own line, after the parser's diagnostic if any
    bool parserSpeaks;
  } cases[] = {
      {{"-a", "key"}, " option a needs key=value format\n", false},
      {{"--param="}, " option a needs key=value format\n", false},
      {{"-x"}, " option x is unknown\n", true},
      {{"-w", "1", "-p"}, " option p is unknown\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    // The binary path goes first as argv[0], then the case's arguments.
    std::vector<std::string> argv{kWebfront};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished end = RunToEnd(Command(argv));
    ASSERT_TRUE(end.status.exited);
    EXPECT_EQ(end.status.code, 1);
    ASSERT_TRUE(end.err.ends_with(c.last)) << end.err;
    EXPECT_EQ(end.err.size() > c.last.size(), c.parserSpeaks) << end.err;
  }
}

// A webfront whose processing instance is nowhere: nothing listens on its JSON port.
std::unique_ptr<ChildProcess> StartWebfront(std::vector<std::string> args, Environment env = {}) {
  // A freshly found free port with nothing listening becomes the processing port, so no instance
  // answers. The caller's arguments follow and, being read later, can override these.
  std::vector<std::string> argv{kWebfront, "-i", "127.0.0.1", "-p", Port(FreeTcpPort())};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(Command(argv, std::move(env)));
}

// With -vvv, each parameter and each listening port gets a VERB3 line, in this order: the
// parameters, then HTTP, then HTTPS. "x=y=z" is split at its first = into x and y=z. SIGTERM then
// ends the child with status 0, and no ERROR line may appear.
TEST(WebfrontProcess, LogsParametersAndListeningPortsAtVerb3AndStopsOnSigterm) {
  const std::uint16_t http = FreeTcpPort();
  const std::uint16_t https = FreeTcpPort();
  auto child =
      StartWebfront({"-vvv", "-w", Port(http), "-s", Port(https), "-a", "k=v", "--param", "x=y=z"});
  const std::string last = "VERB3 Web server listening on port " + Port(https) + "\n";
  // The HTTPS line is the last one written at startup, so waiting for it means every earlier line
  // is already there.
  ASSERT_TRUE(child->AwaitStderr(last)) << child->Stderr();
  child->Signal(SIGTERM);
  const ExitStatus end = child->Wait();
  ASSERT_TRUE(end.exited) << "signal " << end.signal;
  EXPECT_EQ(end.code, 0) << "the stop's result";

  const std::string &log = child->Stderr();
  const std::vector<std::string> inOrder = {
      "VERB3 Adding parameter k=v\n", "VERB3 Adding parameter x=y=z\n",
      "VERB3 Web server listening on port " + Port(http) + "\n", last};
  // The search restarts just past each match, so the lines must appear in this order and none may
  // repeat an earlier position.
  std::size_t at = 0;
  for (const std::string &line : inOrder) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
    at = found + line.size();
  }
  EXPECT_FALSE(Contains(log, "ERROR")) << log;
}

TEST(WebfrontProcess, PortsOfZeroAreNotReportedAndInfoShowsNoVerb3Line) {
  if (RunsUnderEmulator()) {
    return EmulatorCannot("nothing shows when the program's stop handler is in place: its "
                          "process status does not under the emulator");
  }
  const std::uint16_t https = FreeTcpPort();
  // HTTP_PORT set but empty turns HTTP off: no line about it, whatever the status says.
  auto quiet = StartWebfront({"-s", Port(https)}, {{"HTTP_PORT", ""}});
  // Waits until the program's SIGTERM handler is in place. A signal sent earlier would get the
  // default action and kill the child instead of letting it exit with status 0.
  ASSERT_TRUE(quiet->AwaitHandler(SIGTERM));
  quiet->Signal(SIGTERM);
  ExitStatus end = quiet->Wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(quiet->Stderr(), "") << "nothing above INFO at the default verbosity";

  // Both ports are 0 here (-s 0 and an empty HTTP_PORT), so even at VERB3 the port reporting
  // writes nothing.
  auto verbose = StartWebfront({"-s", "0"}, {{"HTTP_PORT", ""}, {"PROC_VERB", "-vvv"}});
  ASSERT_TRUE(verbose->AwaitHandler(SIGTERM));
  verbose->Signal(SIGTERM);
  end = verbose->Wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(verbose->Stderr(), "") << "neither port is reported";
}

TEST(WebfrontProcess, RefusedProcVerbIsWarnedAbout) {
  // Six v's is more than PROC_VERB accepts, so a warning is logged and the program still runs.
  // Ports of 0 keep it from listening, and SIGINT stops it with status 0.
  auto child = StartWebfront({"-w", "0", "-s", "0"}, {{"PROC_VERB", "-vvvvvv"}});
  ASSERT_TRUE(child->AwaitStderr(" WARN  ENV PROC_VERB unknown -vvvvvv\n")) << child->Stderr();
  child->Signal(SIGINT);
  const ExitStatus end = child->Wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(WebfrontProcess, TakenHttpPortIsReportedAndHttpsStillServes) {
  const std::uint16_t http = FreeTcpPort();
  // This first instance takes the HTTP port and turns HTTPS off.
  auto holder = StartWebfront({"-vvv", "-w", Port(http), "-s", "0"});
  ASSERT_TRUE(holder->AwaitStderr("VERB3 Web server listening on port " + Port(http) + "\n"))
      << holder->Stderr();

  const std::uint16_t https = FreeTcpPort();
  // The second instance asks for the same HTTP port. It logs an error for that port but must still
  // listen on HTTPS.
  auto second = StartWebfront({"-vvv", "-w", Port(http), "-s", Port(https)});
  ASSERT_TRUE(second->AwaitStderr("VERB3 Web server listening on port " + Port(https) + "\n"))
      << second->Stderr();
  EXPECT_TRUE(
      Contains(second->Stderr(), " ERROR Web server failed to listen on port " + Port(http) + "\n"))
      << second->Stderr();

  TempDir dir;
  const std::string page = (dir.Path() / "page").string();
  // --insecure accepts the certificate the server made for itself; --write-out puts only the HTTP
  // status code on standard output.
  ChildOptions curl =
      Command({"curl", "--silent", "--insecure", "--max-time", "60", "--output", page,
               "--write-out", "%{http_code}", "https://127.0.0.1:" + Port(https) + "/"});
  curl.stdoutPath = (dir.Path() / "status").string();
  const Finished fetched = RunToEnd(curl);
  EXPECT_EQ(fetched.status.code, 0) << fetched.err;
  EXPECT_EQ(ReadFile(curl.stdoutPath), "200");
  EXPECT_TRUE(Contains(ReadFile(page), "LUMATREK.ZT"));

  // The second instance is stopped first, then the one holding the port; each must exit with
  // status 0.
  for (ChildProcess *child : {second.get(), holder.get()}) {
    child->Signal(SIGTERM);
    const ExitStatus end = child->Wait();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
  }
}

// Clients that pipeline requests for the page and never read the answers, with a receive
// buffer of 4 KiB, 32 connections from each of 8 loopback addresses: every place of the web
// port. Their answers wait for them a few seconds at most and they give way to newcomers:
// the health path answers and a login succeeds meanwhile.
TEST(WebfrontProcess, ClientsThatNeverReadTheirAnswersDoNotTakeTheWebPort) {
  const std::uint16_t http = FreeTcpPort();
  auto child = StartWebfront({"-vvv", "-w", Port(http), "-s", "0"},
                             {{"SETUP_USER", "admin"}, {"SETUP_SECRET", "webfront-secret"}});
  ASSERT_TRUE(child->AwaitStderr("VERB3 Web server listening on port " + Port(http) + "\n"))
      << child->Stderr();

  // A thousand pipelined GETs: the server's answers to them are far more than a 4 KiB receive
  // buffer holds.
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) {
    pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  struct NonReaders {
    std::vector<int> fds;
    ~NonReaders() {
      for (const int fd : fds) {
        ::close(fd);
      }
    }
  } attackers;
  for (int i = 0; i < 8 * 32; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    attackers.fds.push_back(fd);
    // A small receive buffer fills quickly, so the server's answers back up on that connection.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, ("127.0.4." + std::to_string(1 + i % 8)).c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(http);
    // Binding before connect fixes the source address, spreading the connections over eight
    // addresses.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // What the socket takes now; the rest would wait for answers that are never read.
    (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // While all those connections stay open and unread, a health request and a login on fresh
  // connections must still succeed.
  EXPECT_EQ(HttpGet("127.0.0.1", http, "/health").status, 200);
  const std::string body = R"({"user":"admin","secret":"webfront-secret"})";
  TcpConnection login(http);
  // Connection: close makes the server end the connection after answering, which lets ReadToEnd
  // return; Content-Length is the JSON body's size.
  ASSERT_TRUE(login.Send("POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  // The reply must begin with a 200 status line.
  EXPECT_EQ(login.ReadToEnd().rfind("HTTP/1.1 200 ", 0), 0u);

  // The program must still stop on SIGTERM with status 0 while the unread connections are open.
  child->Signal(SIGTERM);
  const ExitStatus end = child->Wait();
  ASSERT_TRUE(end.exited) << "signal " << end.signal;
  EXPECT_EQ(end.code, 0);
}

} // namespace
