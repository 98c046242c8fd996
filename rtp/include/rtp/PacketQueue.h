#pragma once

#include <cstddef>
#include <memory>

namespace rtp {

// First-in first-out queue of owned packets, linked through the packets themselves, so that
// queueing never allocates. T keeps a `T *next_` for it and makes PacketQueue<T> a friend.
// Destroying or clearing the queue deletes what it holds.
template <typename T> class PacketQueue {
public:
  PacketQueue() = default;
  ~PacketQueue() { Clear(); }
  PacketQueue(const PacketQueue &) = delete;
  PacketQueue &operator=(const PacketQueue &) = delete;

  bool Empty() const noexcept { return head_ == nullptr; }
  size_t Size() const noexcept { return size_; }
  // Oldest packet, still queued; null when empty.
  const T *Front() const noexcept { return head_; }

  void PushBack(std::unique_ptr<T> packet) noexcept {
    if (!packet) {
      return;
    }
    T *p = packet.release();
    p->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = p;
    tail_ = p;
    ++size_;
  }

  std::unique_ptr<T> PopFront() noexcept {
    T *p = head_;
    if (p == nullptr) {
      return nullptr;
    }
    head_ = p->next_;
    if (head_ == nullptr) {
      tail_ = nullptr;
    }
    p->next_ = nullptr;
    --size_;
    return std::unique_ptr<T>(p);
  }

  void Clear() noexcept {
    while (PopFront()) {
    }
  }

private:
  T *head_ = nullptr;
  T *tail_ = nullptr;
  size_t size_ = 0;
};

} // namespace rtp
