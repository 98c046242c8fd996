/*
 * Starts a test's child program with posix_spawnp in a process group of its own, with its standard
 * streams wired to a socket, pipes or files, and lets the test feed its input, wait for text or
 * lines, check its signal handlers and collect its exit status. ReadSome gathers output and error
 * into each pipe's text, and every waiting method calls it; a descriptor of -1 marks a pipe that
 * has reached its end. Once the child is reaped its status stays in status_, and until then the
 * destructor kills the whole group.
 */
#include "testsupport/ChildProcess.h"

#include "testsupport/Emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Time left, as a poll timeout, clamped to 0 once the deadline has passed, since a negative
// timeout would make poll wait without end.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The inherited variables a child keeps, unless the test sets them itself.
std::vector<std::string> KeptEnvironment(const Environment &set) {
  // Each prefix ends in '=', so only whole names match (PATH= does not match PATHS=), and length -
  // 1 gives the bare name to look up in set.
  static const char *const kept[] = {
      "PATH=", "HOME=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="};
  std::vector<std::string> entries;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    for (const char *prefix : kept) {
      const std::size_t length = std::strlen(prefix);
      // A variable the test sets replaces the inherited one: the first entry would win.
      if (std::strncmp(*entry, prefix, length) == 0 &&
          !set.contains(std::string(prefix, length - 1))) {
        entries.emplace_back(*entry);
      }
    }
  }
  return entries;
}

} // namespace

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty PATH entry means the current directory: "/a::/b" tries /a, . and /b, and since the loop
// also runs when start equals the size, a trailing colon adds a last try in '.'.
bool OnPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  const std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= directories.size();) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string directory = directories.substr(start, end - start);
    if (access(((directory.empty() ? "." : directory) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

ChildProcess::ChildProcess(const ChildOptions &options) {
  std::vector<std::string> envText = KeptEnvironment(options.env);
  ExecCommand command = ForThisHost(options.argv.at(0), options.argv);
  emulated_ = command.file != options.argv.at(0);
  for (const auto &[name, value] : options.env) {
    if (emulated_ && name == "LD_PRELOAD") {
      // For the emulated program only: the emulator's own loader cannot load these.
      command.argv.insert(command.argv.begin() + 1, {"-E", name + "=" + value});
    } else {
      envText.push_back(name + "=" + value);
    }
  }
  // envp points into envText's strings, which must stay unchanged until posix_spawnp has used
  // them.
  std::vector<char *> envp;
  for (std::string &text : envText) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::vector<char *> argv = ExecArgv(command);

  // Standard input is a socket rather than a pipe, so that a write to a child that has gone
  // fails instead of raising SIGPIPE in the test.
  int inPair[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Standard error gets a pipe only when the test asked for neither a file nor a merge into
  // standard output.
  const bool errPiped = options.stderrPath.empty() && !options.stderrToStdout;
  if ((options.stdinPipe && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) ||
      (options.stdoutPipe && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (errPiped && pipe2(errPipe, O_CLOEXEC) != 0)) {
    for (const int fd : {inPair[0], inPair[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    throw std::runtime_error("cannot make the pipes of " + options.argv.at(0));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto path = [](const std::string &p) { return p.empty() ? "/dev/null" : p.c_str(); };
  if (options.stdinPipe) {
    posix_spawn_file_actions_adddup2(&actions, inPair[1], 0);
  } else if (options.closeStdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, path(options.stdinPath), O_RDONLY, 0);
  }
  if (options.stdoutPipe) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, path(options.stdoutPath),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // File actions run in order, so standard output is already redirected when it is copied onto 2,
  // and both streams end up in the same place.
  if (options.stderrToStdout) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (errPiped) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // A group of its own: what the child starts in turn (a wrapper such as timeout, a shell) is
  // killed with it when the test leaves early, instead of living on without a limit.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is the group that
  // kill(-pid_, ...) addresses.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned =
      posix_spawnp(&pid_, command.file.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so that its own ends meet end-of-file once the child and
  // every descendant holding them have closed theirs.
  for (const int childSide : {inPair[1], outPipe[1], errPipe[1]}) {
    if (childSide >= 0) {
      close(childSide);
    }
  }
  in_ = inPair[0];
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv.at(0));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    // Kills the whole group, grandchildren included, then reaps the child.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {in_, out_.fd, err_.fd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0 && !status_) {
    // Unlike the destructor and Wait, this signals the child alone rather than its group, and does
    // nothing once the child has been reaped.
    kill(pid_, signal);
  }
}

bool ChildProcess::Send(const std::string &text) {
  // A short send loops on for the rest; a failed or zero send gives false, as does stdin that was
  // never piped or is already closed, while an empty text on an open socket gives true.
  for (std::size_t sent = 0; in_ >= 0 && sent < text.size();) {
    const ssize_t n = send(in_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return in_ >= 0;
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

bool ChildProcess::AwaitStderr(const std::string &text, std::chrono::seconds limit) {
  return AwaitText(err_, text, limit);
}

bool ChildProcess::AwaitStdout(const std::string &text, std::chrono::seconds limit) {
  return AwaitText(out_, text, limit);
}

bool ChildProcess::AwaitText(Pipe &pipe, const std::string &text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // The search covers everything gathered so far, so text written before this call also matches,
  // and both pipes keep being collected while either is awaited.
  while (pipe.text.find(text) == std::string::npos) {
    if (pipe.fd < 0 || Clock::now() >= deadline) {
      return false;
    }
    ReadSome(MillisecondsUntil(deadline));
  }
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // lineStart_ marks the first unread byte of out_.text: with "a\nb" the first call returns "a"
    // and sets it to 2, and "b" is returned only once a newline follows it; an unterminated last
    // line is never returned.
    const std::size_t end = out_.text.find('\n', lineStart_);
    if (end != std::string::npos) {
      std::string line = out_.text.substr(lineStart_, end - lineStart_);
      lineStart_ = end + 1;
      return line;
    }
    if (out_.fd < 0 || Clock::now() >= deadline) {
      return std::nullopt;
    }
    ReadSome(MillisecondsUntil(deadline));
  }
}

void ChildProcess::Drain() {
  while (ReadSome(0)) {
  }
}

void ChildProcess::FillStderr() const {
  // The parent closed the write end after spawning; opening the pipe again through /proc gives it
  // a new write descriptor.
  const std::string self = "/proc/self/fd/" + std::to_string(err_.fd);
  const int writer = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) {
    throw std::runtime_error("cannot open the pipe for writing");
  }
  const std::string filler(4096, '#');
  // Non-blocking writes of 4096 bytes go on until the pipe has no room left, so the child's next
  // write to standard error finds it full.
  while (write(writer, filler.data(), filler.size()) > 0) {
  }
  close(writer);
}

bool ChildProcess::AwaitDefaultAction(int signal, std::chrono::seconds limit) {
  return AwaitCaughtIs(signal, false, limit);
}

bool ChildProcess::AwaitHandler(int signal, std::chrono::seconds limit) {
  return AwaitCaughtIs(signal, true, limit);
}

bool ChildProcess::AwaitCaughtIs(int signal, bool caught, std::chrono::seconds limit) {
  if (emulated_) {
    // The emulator catches every fatal signal itself and passes it on: what the program
    // catches does not show in its process's status.
    throw std::logic_error("a program's signal handlers cannot be seen under the emulator");
  }
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Rereads the status file every 5 ms until the disposition matches; a file that cannot be
    // opened, as for a process that has gone, just keeps the loop running to the deadline.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) == 0) {
        // SigCgt is a hex mask with bit n-1 set when signal n has a handler: for SIGTERM (15) that
        // is bit 14, 0x4000.
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (((mask & (1ull << (signal - 1))) != 0) == caught) {
          return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void ChildProcess::Reaped(int status) {
  ExitStatus result;
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  status_ = result;
}

std::optional<ExitStatus> ChildProcess::Ended() {
  int status = 0;
  if (!status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
    Reaped(status);
  }
  return status_;
}

ExitStatus ChildProcess::Wait(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!Ended()) {
    // Past the limit the whole group is killed and the child reaped at once, so Wait always ends
    // with a status.
    if (Clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      Reaped(status);
      break;
    }
    // Reading while waiting keeps a child that fills its pipes from blocking; the sleep covers the
    // calls where both pipes are closed or nothing arrived.
    if (!ReadSome(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // What the child wrote last; a pipe that a grandchild still holds open ends here too.
  while (ReadSome(0)) {
  }
  return *status_;
}

bool ChildProcess::ReadSome(int timeoutMs) {
  pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
  if (out_.fd < 0 && err_.fd < 0) {
    return false;
  }
  if (poll(fds, 2, timeoutMs) <= 0) {
    return false;
  }
  for (auto [pipe, fd] : {std::pair{&out_, fds[0]}, std::pair{&err_, fds[1]}}) {
    if (pipe->fd < 0 || fd.revents == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(pipe->fd, buffer, sizeof buffer);
    // End-of-file or a read error closes the pipe and sets it to -1, which AwaitText and ReadLine
    // take to mean no more text will come.
    if (n <= 0) {
      close(pipe->fd);
      pipe->fd = -1;
    } else {
      pipe->text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return true;
}

Finished RunToEnd(const ChildOptions &options) {
  ChildProcess child(options);
  Finished finished;
  finished.status = child.Wait();
  finished.err = child.Stderr();
  finished.out = child.Stdout();
  return finished;
}

} // namespace testsupport
