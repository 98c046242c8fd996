#pragma once

// Runs a built program of this tree, or a peer program (ffmpeg, gst-launch-1.0, jackd, ip ...),
// as a child process for a test: a clean environment with the variables the test gives, each
// standard stream from or to a file, /dev/null, or a pipe the test writes or reads. The child
// is killed when the test leaves early. Every wait has a limit, after which it fails instead of
// hanging the test. Under an emulator, programs of this tree start through it (Emulator.h).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Environment = std::map<std::string, std::string>;

// How long a test waits for a child's line, signal handling or end before it gives up and
// fails: only a hung program gets there, not a slow machine.
constexpr std::chrono::seconds kSafetyLimit{120};

struct ChildOptions {
  std::vector<std::string> argv;
  Environment env;             // on top of PATH, HOME and the sanitizers' options
  std::string stdinPath;       // empty: /dev/null
  std::string stdoutPath;      // empty: /dev/null
  std::string stderrPath;      // empty: a pipe that the test reads
  bool closeStdin = false;     // start with descriptor 0 closed instead
  bool closeStdout = false;    // start with descriptor 1 closed instead
  bool stdinPipe = false;      // instead: a pipe the test writes (Send, CloseStdin)
  bool stdoutPipe = false;     // instead: a pipe the test reads (ReadLine, AwaitStdout)
  bool stderrToStdout = false; // standard error goes where standard output goes
};

inline ChildOptions Command(std::vector<std::string> argv, Environment env = {}) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  return options;
}

struct ExitStatus {
  bool exited = false; // ended by exit; otherwise by the signal below
  int code = -1;
  int signal = 0;
};

std::string ReadFile(const std::string &path);

// Whether a program of that name is found on PATH.
bool OnPath(const std::string &program);

class ChildProcess {
public:
  // Throws when the program cannot be started.
  explicit ChildProcess(const ChildOptions &options);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;

  // Standard input (stdinPipe): writes all of the text; false once the child has closed it.
  bool Send(const std::string &text);
  // Ends standard input: the child reads its end.
  void CloseStdin();

  // Reads standard error (the pipe) until its text contains what is asked for; false when
  // it ends or the limit passes first.
  bool AwaitStderr(const std::string &text, std::chrono::seconds limit = kSafetyLimit);
  // Likewise for standard output (stdoutPipe).
  bool AwaitStdout(const std::string &text, std::chrono::seconds limit = kSafetyLimit);
  // The next line of standard output (stdoutPipe) not read so far, without its end; nothing
  // when the output ends or the limit passes first.
  std::optional<std::string> ReadLine(std::chrono::seconds limit = kSafetyLimit);

  // Reads what the pipes hold now, without waiting (so that a child that writes while the
  // test looks elsewhere never blocks on a full pipe).
  void Drain();

  // Fills the standard error pipe to the brim, so that the child's next log line blocks.
  void FillStderr() const;

  // True once the child no longer catches the signal (its handler has run and reset it).
  bool AwaitDefaultAction(int signal, std::chrono::seconds limit = kSafetyLimit);
  // True once the child has installed a handler for the signal.
  bool AwaitHandler(int signal, std::chrono::seconds limit = kSafetyLimit);

  // How the child ended, when it has; does not wait.
  std::optional<ExitStatus> Ended();
  // Waits for the end (killing the child after the limit) and reads the rest of the pipes.
  ExitStatus Wait(std::chrono::seconds limit = kSafetyLimit);

  const std::string &Stderr() const { return err_.text; }
  const std::string &Stdout() const { return out_.text; }

private:
  struct Pipe {
    int fd = -1;
    std::string text;
  };

  bool AwaitCaughtIs(int signal, bool caught, std::chrono::seconds limit);
  bool AwaitText(Pipe &pipe, const std::string &text, std::chrono::seconds limit);
  // Reads what comes on the open pipes within the time given, or sees them end; false when
  // nothing came.
  bool ReadSome(int timeoutMs);
  void Reaped(int status);

  pid_t pid_ = -1;
  bool emulated_ = false;
  int in_ = -1;
  Pipe out_;
  Pipe err_;
  std::size_t lineStart_ = 0; // where ReadLine goes on in out_.text
  std::optional<ExitStatus> status_;
};

// Runs to the end; standard error comes back through the pipe, standard output too where
// stdoutPipe is set.
struct Finished {
  ExitStatus status;
  std::string err;
  std::string out;
};
Finished RunToEnd(const ChildOptions &options);

} // namespace testsupport
