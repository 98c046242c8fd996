// The fake API server as a program, as whole-program tests use it: it writes the
// service-account files, answers commands on standard input, and an elector process that sees
// those files at the pod's path (private mount namespace) leads and loses the Lease.
#include "testsupport/ChildProcess.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A child process with its standard input and output as pipes; lines are read with a safety
// limit (a test failure, never a hang).
class Child {
public:
  explicit Child(const std::vector<std::string> &arguments) : process_(Options(arguments)) {}

  void Send(const std::string &line) { process_.Send(line + "\n"); }
  // The next line, or "" at the end of output or after the limit.
  std::string ReadLine() { return process_.ReadLine(60s).value_or(""); }
  // The next line that starts with the prefix.
  std::string ReadUntil(const std::string &prefix) {
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
      if (line.rfind(prefix, 0) == 0) {
        return line;
      }
    }
    return "";
  }
  std::string Ask(const std::string &command) {
    Send(command);
    return ReadLine();
  }
  void CloseInput() { process_.CloseStdin(); }
  // The exit status, or 128 and the signal.
  int Wait() {
    const testsupport::ExitStatus status = process_.Wait();
    return status.exited ? status.code : 128 + status.signal;
  }

private:
  static testsupport::ChildOptions Options(const std::vector<std::string> &arguments) {
    testsupport::ChildOptions options = testsupport::Command(arguments);
    options.stdinPipe = true;
    options.stdoutPipe = true;
    return options;
  }

  testsupport::ChildProcess process_;
};

std::string Read(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FakeProgram, ServesAnElectorProcessThroughThePodsPaths) {
  testsupport::TempDir dir;
  Child fake({KUBE_FAKE_APISERVER, "--dir", dir.Path().string(), "--client", "pod-a"});
  const std::string ready = fake.ReadLine();
  ASSERT_EQ(ready.rfind("ready 127.0.0.1 ", 0), 0u) << ready;
  const std::string port = ready.substr(16);
  EXPECT_EQ(Read(dir.File("endpoint")), "127.0.0.1 " + port + "\n");
  EXPECT_NE(Read(dir.File("ca.crt")).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(Read(dir.File("pod-a/token")), Read(dir.File("token")));
  EXPECT_EQ(Read(dir.File("pod-a/ca.crt")), Read(dir.File("ca.crt")));
  EXPECT_EQ(fake.Ask("get default electors"), "none");

  Child elector({KUBE_LEADER_ELECTOR_CHILD, "pod-a", dir.File("pod-a"), "127.0.0.1", port, "3s",
                 "1s", "250ms"});
  const std::string how = elector.ReadUntil("serviceaccount");
  if (geteuid() == 0) {
    EXPECT_EQ(how.rfind("serviceaccount mounted ", 0), 0u) << how;
  }
  EXPECT_EQ(elector.ReadUntil("result").rfind("result 0 ", 0), 0u);
  ASSERT_NE(elector.ReadUntil("started"), "");
  const std::string lease = fake.Ask("get default electors");
  EXPECT_NE(lease.find("\"holderIdentity\":\"pod-a\""), std::string::npos) << lease;

  // The fake gives the Lease to another holder: the elector's renewals fail and it stops.
  EXPECT_EQ(fake.Ask("holder default electors pod-b 30"), "ok");
  EXPECT_NE(elector.ReadUntil("stopped"), "");
  EXPECT_NE(fake.Ask("get default electors").find("\"holderIdentity\":\"pod-b\""),
            std::string::npos);
  elector.CloseInput();
  EXPECT_EQ(elector.Wait(), 0);

  EXPECT_EQ(fake.Ask("mode pod-a fail"), "ok");
  EXPECT_EQ(fake.Ask("mode normal"), "ok");
  EXPECT_EQ(fake.Ask("no such command"), "error: unknown command");
  EXPECT_NE(std::stoi(fake.Ask("requests")), 0);
  fake.Send("quit");
  EXPECT_EQ(fake.Wait(), 0);
}

} // namespace
