#include "plog/Record.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace plog {

std::uint32_t currentThreadId() noexcept {
  // A system call costs about a microsecond, several times a whole real-time log
  // statement, so each thread asks the kernel once.
  thread_local const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return tid;
}

Record::Record(Severity severity, const char *func, unsigned line, const char *file,
               const void *object)
    : severity_(severity), tid_(currentThreadId()), object_(object), line_(line),
      func_(func != nullptr ? func : ""), file_(file != nullptr ? file : "") {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  time_.sec = static_cast<std::int32_t>(now.tv_sec);
  time_.usec = static_cast<std::int32_t>(now.tv_usec);
}

Record::~Record() = default;

const RecordTime &Record::getTime() const { return time_; }
Severity Record::getSeverity() const { return severity_; }
std::uint32_t Record::getTid() const { return tid_; }
const void *Record::getObject() const { return object_; }
unsigned Record::getLine() const { return line_; }
const char *Record::getFile() const { return file_; }

const char *Record::getMessage() const {
  messageCache_.assign(message_.view());
  return messageCache_.c_str();
}

const char *Record::getFunc() const {
  // Only the first "(" and the blank before it count: "void Engine::Run(int)" gives
  // "Engine::Run", while template arguments and qualifiers pass through unchanged.
  const std::string_view text(func_);
  const std::size_t paren = text.find('(');
  if (paren == std::string_view::npos) {
    funcCache_.assign(text);
  } else {
    const std::string_view head = text.substr(0, paren);
    const std::size_t blank = head.rfind(' ');
    funcCache_.assign(blank == std::string_view::npos ? head : head.substr(blank + 1));
  }
  return funcCache_.c_str();
}

} // namespace plog
