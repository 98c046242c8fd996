#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace kubeleader {

// A table of objects filed under handles: each table counts its own handles up from 0 and
// never gives one out twice. Every operation holds the lock for its whole duration and calls
// nothing outside the table under it.
template <class T> class HandleTable {
public:
  std::uint64_t Add(std::shared_ptr<T> object) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t handle = next_++;
    objects_.emplace(handle, std::move(object));
    return handle;
  }
  std::shared_ptr<T> Get(std::uint64_t handle) const {
    const std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    return it != objects_.end() ? it->second : nullptr;
  }
  void Remove(std::uint64_t handle) {
    std::shared_ptr<T> removed;
    {
      const std::lock_guard lock(mutex_);
      const auto it = objects_.find(handle);
      if (it == objects_.end()) {
        return;
      }
      removed = std::move(it->second);
      objects_.erase(it);
    }
    // The object may go away here, outside the lock.
  }

private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<T>> objects_;
  std::uint64_t next_ = 0;
};

// A process-wide object that is never destroyed: election and redirect threads may still
// use it while the process exits.
template <class T> class Immortal {
public:
  Immortal() { new (storage_) T(); }
  T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Runs an entry point of the C interface: nothing is thrown across it.
template <class R, class F> R Guarded(R fallback, F &&fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}
template <class F> void Guarded(F &&fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

struct Config;
struct proxy;
using CGatewayMap = HandleTable<Config>;
using CGatewayProxy = HandleTable<proxy>;

CGatewayMap &Configurations();
CGatewayProxy &RedirectSets();

} // namespace kubeleader
