#pragma once

// A fixed number of equally sized memory blocks, all reserved when the pool is made, handed
// out and taken back without allocating. The receive path builds its packet objects and
// datagram buffers in them.
//
// Lifetime: the owner holds a BlockPoolHandle. Blocks may still be out when the owner lets
// go (an application may keep a packet past its session); the pool then owns itself and goes
// with its last block. Not thread-safe: blocks are taken and returned on the thread that
// drives the owning session.

#include "rtp/RTPRawPacketPool.h"

#include <cstddef>
#include <memory>

namespace rtp::impl {

class BlockPool {
public:
  // Reserves count blocks of at least blockSize bytes, aligned for any object; null when the
  // memory is not there. Pages of blocks never handed out are not touched.
  static BlockPoolHandle Create(size_t count, size_t blockSize);

  // Real-time safe. The block Acquire hands out next, null when every block is out.
  void *Peek() const noexcept;
  // Real-time safe. The blocks the next Acquires hand out, in that order: up to max of them
  // into blocks; returns how many.
  size_t PeekMany(void **blocks, size_t max) const noexcept;
  // Real-time safe. Null when every block is out.
  void *Acquire() noexcept;
  // Real-time safe. The last block back to an abandoned pool ends the pool.
  void Release(void *block) noexcept;

  size_t Count() const { return count_; }
  size_t Available() const { return count_ - out_; }

  BlockPool(size_t count, size_t blockSize, std::unique_ptr<std::byte[]> memory)
      : memory_(std::move(memory)), count_(count), blockSize_(blockSize) {}
  BlockPool(const BlockPool &) = delete;
  BlockPool &operator=(const BlockPool &) = delete;

private:
  friend struct BlockPoolRelease;
  struct FreeBlock {
    FreeBlock *next;
  };

  std::unique_ptr<std::byte[]> memory_;
  size_t count_;
  size_t blockSize_;
  // Blocks from this index on were never handed out; returned blocks go to the free list,
  // which is used first so that the same few blocks stay warm in the cache.
  size_t untouched_ = 0;
  FreeBlock *free_ = nullptr;
  size_t out_ = 0;
  bool abandoned_ = false;
  // Owns the pool from Create on; the handle only decides when it may go.
  std::unique_ptr<BlockPool> self_;
};

// The body of a pooled class's destroying operator delete: destroys the object, then gives
// its storage back to the pool it came from, or to the heap when pool is null.
template <typename T> void DestroyAndRelease(T *object, BlockPool *pool) noexcept {
  object->~T();
  if (pool != nullptr) {
    pool->Release(object);
  } else {
    ::operator delete(object);
  }
}

} // namespace rtp::impl
