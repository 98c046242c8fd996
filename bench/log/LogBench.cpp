// One logger-1 statement with a 60-character message, as a real-time path writes it:
// record built, message formatted, texts copied into the queue. A consumer thread
// empties the queue meanwhile (taking the entries out, not printing them). The baseline queue is
// a std::deque under a mutex, with the same record and the same copies.

#include "ReplayRing.h"

#include "plog/Log.h"
#include "plog/ReplayRing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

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
    Entry entry{record.getTime(), record.getSeverity(), record.getTid(), record.getLine(),
                record.getFile(),  record.getFunc(),     record.getMessage()};
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  bool tryPop(Entry &out) {
    const std::lock_guard lock(mutex_);
    if (entries_.empty()) {
      return false;
    }
    out = std::move(entries_.front());
    entries_.pop_front();
    return true;
  }

private:
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

NullAppender nullAppender;
MutexDequeQueue baseline;
std::atomic<bool> consuming{false};
std::thread consumer;

template <class Drain> void startConsumer(Drain drain) {
  consuming = true;
  consumer = std::thread([drain] {
    // Spins rather than yields: a consumer that sleeps lets the producers fill the ring,
    // and dropped records would flatter the producer cost.
    while (consuming.load(std::memory_order_relaxed)) {
      drain();
    }
    drain();
  });
}

void stopConsumer() {
  consuming = false;
  consumer.join();
}

void ReplayRingStatement(benchmark::State &state) {
  std::uint64_t dropsBefore = 0;
  if (state.thread_index() == 0) {
    plog::init<0>(plog::info, &nullAppender);
    StartReplayCapture();
    plog::setMaxSeverity(plog::info);
    dropsBefore = GetReplayDropCount();
    startConsumer([] {
      plog::detail::ReplayEntry entry;
      while (plog::detail::replayRing().tryPop(entry)) {
      }
    });
  }
  unsigned sequence = 0;
  for (auto _ : state) {
    LOG_RT(plog::warning) << text << 100 + sequence % 900;
    ++sequence;
  }
  if (state.thread_index() == 0) {
    stopConsumer();
    state.counters["dropped"] = static_cast<double>(GetReplayDropCount() - dropsBefore);
  }
}

void MutexDequeStatement(benchmark::State &state) {
  if (state.thread_index() == 0) {
    startConsumer([] {
      Entry entry;
      while (baseline.tryPop(entry)) {
      }
    });
  }
  unsigned sequence = 0;
  for (auto _ : state) {
    plog::Record record(plog::warning, "", __LINE__, "", nullptr);
    record << text << 100 + sequence % 900;
    baseline.write(record);
    ++sequence;
  }
  if (state.thread_index() == 0) {
    stopConsumer();
  }
}

BENCHMARK(ReplayRingStatement)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(MutexDequeStatement)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
