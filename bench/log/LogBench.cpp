// Producer cost of one logger-1 statement with a 60-character message, as a real-time
// path writes it: record built, message formatted, texts copied into the queue. Beside
// it the same statement into a std::deque under a mutex.
//
// Each iteration is a burst of 256 statements per producer thread into an empty queue,
// timed by the producer itself; between bursts, untimed, all producers wait while one
// thread empties the queue. So no record is dropped (4 x 256 fill the 1024 cells
// exactly) and the figure is what a statement costs its thread, contention between the
// producers included. ns_per_statement (wall clock) is the figure to read;
// cpu_ns_per_statement is the thread's CPU time, for a machine that is busy otherwise.

#include "plog/Log.h"
#include "plog/ReplayRing.h"

#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int burst = 256;

// 57 characters and a three-digit number: 60 in all.
constexpr std::string_view text = "Late RTP packet: handling took too long, sequence number ";
static_assert(text.size() == 57);

class NullAppender final : public plog::IAppender {
public:
  void write(const plog::Record &) override {}
};

struct Entry {
  plog::RecordTime time;
  plog::Severity severity;
  std::uint32_t tid;
  unsigned line;
  const char *file;
  std::string func;
  std::string message;
};

class MutexDequeQueue final : public plog::IAppender {
public:
  void write(const plog::Record &record) override {
    Entry entry{record.getTime(), record.getSeverity(), record.getTid(),    record.getLine(),
                record.getFile(), record.getFunc(),     record.getMessage()};
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void drain() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
  }

private:
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

// On a busy machine the wall time of a burst includes time the thread was not running;
// its CPU time does not (nor, for the baseline, time spent waiting for the mutex).
double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

NullAppender nullAppender;
MutexDequeQueue baseline;
std::optional<std::barrier<>> bursts;

// Runs statement in bursts; drain empties the queue between them.
template <class Statement, class Drain>
void runBursts(benchmark::State &state, Statement statement, Drain drain) {
  if (state.thread_index() == 0) {
    bursts.emplace(state.threads());
  }
  double seconds = 0;
  double cpuSeconds = 0;
  unsigned sequence = 0;
  for (auto _ : state) {
    const double cpuStart = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i) {
      statement(100 + sequence % 900);
      ++sequence;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    cpuSeconds += threadCpuSeconds() - cpuStart;
    state.SetIterationTime(took.count());
    seconds += took.count();

    bursts->arrive_and_wait();
    if (state.thread_index() == 0) {
      drain();
    }
    bursts->arrive_and_wait();
  }
  const double statements = static_cast<double>(state.iterations()) * burst;
  state.counters["ns_per_statement"] =
      benchmark::Counter(seconds * 1e9 / statements, benchmark::Counter::kAvgThreads);
  state.counters["cpu_ns_per_statement"] =
      benchmark::Counter(cpuSeconds * 1e9 / statements, benchmark::Counter::kAvgThreads);
}

void ReplayRingStatement(benchmark::State &state) {
  std::uint64_t dropsBefore = 0;
  if (state.thread_index() == 0) {
    plog::init<0>(plog::info, &nullAppender);
    StartReplayCapture();
    plog::setMaxSeverity(plog::info);
    dropsBefore = GetReplayDropCount();
  }
  runBursts(
      state, [](unsigned number) { LOG_RT(plog::warning) << text << number; },
      [] { DrainReplayRing(); });
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(GetReplayDropCount() - dropsBefore);
  }
}

void MutexDequeStatement(benchmark::State &state) {
  runBursts(
      state,
      [](unsigned number) {
        plog::Record record(plog::warning, "", __LINE__, "", nullptr);
        record << text << number;
        baseline.write(record);
      },
      [] { baseline.drain(); });
}

BENCHMARK(ReplayRingStatement)->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(MutexDequeStatement)->Threads(1)->Threads(4)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
