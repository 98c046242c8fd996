/*
 * Keeps one process-wide sink and verbosity threshold. The sink is swapped under a mutex, and each
 * message takes its own reference to it, so a message in flight still uses the sink it got after
 * SetLogger replaces it.
 */
#include "klog.h"

#include <atomic>
#include <mutex>

namespace kubeleader::klog {
namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<LogSink> sink;
  std::atomic<int> threshold{0};
};

State &state() {
  static State instance;
  return instance;
}

std::shared_ptr<LogSink> CurrentSink() {
  const std::lock_guard lock(state().mutex);
  return state().sink;
}

} // namespace

void SetLogger(std::shared_ptr<LogSink> sink) {
  // Init runs before the sink is installed and outside the lock.
  if (sink) {
    sink->Init();
  }
  const std::lock_guard lock(state().mutex);
  state().sink = std::move(sink);
}

void SetVerbosity(int threshold) { state().threshold.store(threshold); }

int Verbosity() { return state().threshold.load(); }

void InfoS(int verbosity, std::string_view message, const KeyValues &details) {
  // The threshold is tested first, so a suppressed message never takes the lock.
  if (verbosity > Verbosity()) {
    return;
  }
  if (const std::shared_ptr<LogSink> sink = CurrentSink(); sink && sink->Enabled(verbosity)) {
    sink->Info(verbosity, message, details);
  }
}

void ErrorS(std::string_view error, std::string_view message, const KeyValues &details) {
  if (const std::shared_ptr<LogSink> sink = CurrentSink()) {
    sink->Error(error, message, details);
  }
}

} // namespace kubeleader::klog
