#pragma once

// A static object that is built on first use and never destroyed: tables that threads of
// web servers or update services the host did not stop may still use while the program's
// static objects are destroyed at exit.
#include <memory>
#include <new>
#include <utility>

namespace lumatrek::detail {

template <typename T> class Immortal {
public:
  template <typename... Args> explicit Immortal(Args &&...args) {
    std::construct_at(reinterpret_cast<T *>(storage_), std::forward<Args>(args)...);
  }
  Immortal(const Immortal &) = delete;
  Immortal &operator=(const Immortal &) = delete;

  T &operator*() { return *std::launder(reinterpret_cast<T *>(storage_)); }
  T *operator->() { return &**this; }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace lumatrek::detail
