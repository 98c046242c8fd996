/*
 * Collects every record written to it into a vector guarded by a mutex, and signals a condition
 * variable after each one, so a test thread can block until records logged on other threads have
 * arrived. write builds the whole CapturedRecord, including the TxtFormatterMicro line, before it
 * takes the lock. records() returns a copy taken under the lock, and messages() is built from that
 * copy.
 */
#pragma once

#include "plog/IAppender.h"
#include "plog/Record.h"
#include "plog/TxtFormatterMicro.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace plogtest {

struct CapturedRecord {
  plog::Severity severity;
  std::string message;
  std::uint32_t tid;
  plog::RecordTime time;
  std::string line; // as TxtFormatterMicro prints it
};

// Keeps what it is given, from any thread.
class CapturingAppender : public plog::IAppender {
public:
  void write(const plog::Record &record) override {
    // The copy and the formatting happen before locking, so concurrent writers hold the mutex only
    // for the push_back.
    CapturedRecord captured{record.getSeverity(), record.getMessage(), record.getTid(),
                            record.getTime(), plog::TxtFormatterMicro::format(record)};
    {
      const std::lock_guard lock(mutex_);
      records_.push_back(std::move(captured));
    }
    // Notifying after the lock is released means a woken waiter can take the mutex at once.
    // notify_all wakes every waitFor caller so each one re-checks its own count.
    changed_.notify_all();
  }

  std::vector<CapturedRecord> records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const CapturedRecord &record : records()) {
      texts.push_back(record.message);
    }
    return texts;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    records_.clear();
  }
  // True once at least count records have arrived; false after the (generous) timeout.
  bool waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked first under the lock, so records that arrived before the call
    // count, and the call returns true at once. It is checked again after each wakeup, which also
    // covers spurious ones.
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }

private:
  // Mutable so the const readers records() and messages() can still lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CapturedRecord> records_;
};

} // namespace plogtest
