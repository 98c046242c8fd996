// The fake API server as a program, as whole-program tests use it: it writes the
// service-account files, answers commands on standard input, and an elector process that sees
// those files at the pod's path (private mount namespace) leads and loses the Lease.
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A child process with its standard input and output as pipes; lines are read with a safety
// limit (a test failure, never a hang).
class Child {
public:
  explicit Child(const std::vector<std::string> &arguments) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      std::vector<char *> argv;
      for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (output_ >= 0) {
      close(output_);
    }
  }
  void Send(const std::string &line) {
    const std::string text = line + "\n";
    (void)!write(input_, text.data(), text.size());
  }
  // The next line, or "" at the end of output or after the limit.
  std::string ReadLine(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{output_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) {
        return "";
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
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
  void CloseInput() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
  std::string buffer_;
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
