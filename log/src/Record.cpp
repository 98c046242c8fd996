#include "plog/Record.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

namespace plog {
namespace {

// Room a thread's message buffers get up front, so that usual messages never make them
// grow; buffers that grew beyond keptCapacity for one long message are given back.
constexpr std::size_t reservedCapacity = 255;
constexpr std::size_t keptCapacity = 4096;

// What basic_ios::init gives a new stream.
constexpr std::ios_base::fmtflags freshFlags = std::ios_base::skipws | std::ios_base::dec;

// The thread's message scratches, one per record alive at once on the thread (nested
// statements take several). Records lend them in any order.
struct ScratchPool {
  std::vector<std::unique_ptr<detail::MessageScratch>> slots;
  ~ScratchPool();
};

// Trivially destructible, so it can still be read after the pool is gone.
thread_local bool poolDestroyed = false;
thread_local ScratchPool pool;

ScratchPool::~ScratchPool() { poolDestroyed = true; }

// The stream as new: empty, default formatting, buffer capacity kept.
void resetStream(std::ostringstream &stream) {
  std::string buffer = std::move(*stream.rdbuf()).str();
  buffer.clear();
  stream.str(std::move(buffer));
  stream.clear();
  stream.flags(freshFlags);
  stream.precision(6);
  stream.width(0);
  stream.fill(' ');
}

detail::MessageScratch *acquire() {
  if (poolDestroyed) {
    return nullptr;
  }
  for (const std::unique_ptr<detail::MessageScratch> &slot : pool.slots) {
    if (!slot->inUse) {
      slot->inUse = true;
      resetStream(slot->stream);
      return slot.get();
    }
  }
  auto scratch = std::make_unique<detail::MessageScratch>();
  std::string buffer;
  buffer.reserve(reservedCapacity);
  scratch->stream.str(std::move(buffer));
  scratch->message.reserve(reservedCapacity);
  scratch->inUse = true;
  pool.slots.push_back(std::move(scratch));
  return pool.slots.back().get();
}

void release(detail::MessageScratch &scratch) {
  if (scratch.stream.view().size() > keptCapacity) {
    scratch.stream.str(std::string());
  }
  if (scratch.message.capacity() > keptCapacity) {
    scratch.message = std::string();
  }
  scratch.inUse = false;
}

} // namespace

std::uint32_t currentThreadId() noexcept {
  // A system call costs about a microsecond, several times a whole real-time log
  // statement, so each thread asks the kernel once.
  thread_local const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return tid;
}

Record::Record(Severity severity, const char *func, unsigned line, const char *file,
               const void *object)
    : severity_(severity), tid_(currentThreadId()), object_(object), line_(line),
      func_(func != nullptr ? func : ""), file_(file != nullptr ? file : ""), scratch_(acquire()) {
  if (scratch_ == nullptr) {
    ownScratch_ = std::make_unique<detail::MessageScratch>();
    scratch_ = ownScratch_.get();
  }
  timeval now{};
  ::gettimeofday(&now, nullptr);
  time_.sec = static_cast<std::int32_t>(now.tv_sec);
  time_.usec = static_cast<std::int32_t>(now.tv_usec);
}

Record::~Record() {
  if (!ownScratch_) {
    release(*scratch_);
  }
}

const RecordTime &Record::getTime() const { return time_; }
Severity Record::getSeverity() const { return severity_; }
std::uint32_t Record::getTid() const { return tid_; }
const void *Record::getObject() const { return object_; }
unsigned Record::getLine() const { return line_; }
const char *Record::getFile() const { return file_; }

const char *Record::getMessage() const {
  scratch_->message.assign(scratch_->stream.view());
  return scratch_->message.c_str();
}

const char *Record::getFunc() const {
  // Only the first "(" and the blank before it count: "void Engine::Run(int)" gives
  // "Engine::Run", while template arguments and qualifiers pass through unchanged.
  const std::string_view text(func_);
  const std::size_t paren = text.find('(');
  std::string &cache = scratch_->func;
  if (paren == std::string_view::npos) {
    cache.assign(text);
  } else {
    const std::string_view head = text.substr(0, paren);
    const std::size_t blank = head.rfind(' ');
    cache.assign(blank == std::string_view::npos ? head : head.substr(blank + 1));
  }
  return cache.c_str();
}

} // namespace plog
