/*
 * Hands out and takes back the blocks of one array allocated at Create. Acquire uses returned
 * blocks first, through a free list kept inside the blocks themselves, and only then advances into
 * the never-used tail; Release pushes onto that list. The pool owns itself through self_ and is
 * deleted by whichever comes last: the handle letting go or the final Release.
 */
#include "BlockPool.h"

#include <algorithm>
#include <new>

namespace rtp::impl {

BlockPoolHandle BlockPool::Create(size_t count, size_t blockSize) {
  constexpr size_t kAlignment = alignof(std::max_align_t);
  // Rounds up to a multiple of the alignment and to at least one free-list node: with an alignment
  // of 16, a request for 100 bytes becomes 112.
  blockSize = (std::max(blockSize, sizeof(FreeBlock)) + kAlignment - 1) / kAlignment * kAlignment;
  try {
    // Left uninitialised: untouched pages of a large pool cost no memory until used.
    auto pool = std::make_unique<BlockPool>(
        count, blockSize, std::make_unique_for_overwrite<std::byte[]>(count * blockSize));
    BlockPool *p = pool.get();
    // The handle gets only a raw pointer; letting it go just marks the pool abandoned, in
    // BlockPoolRelease.
    p->self_ = std::move(pool);
    return BlockPoolHandle(p);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void *BlockPool::Peek() const noexcept {
  if (free_ != nullptr) {
    return free_;
  }
  return untouched_ < count_ ? memory_.get() + untouched_ * blockSize_ : nullptr;
}

size_t BlockPool::PeekMany(void **blocks, size_t max) const noexcept {
  size_t n = 0;
  for (const FreeBlock *block = free_; block != nullptr && n < max; block = block->next) {
    blocks[n++] = const_cast<FreeBlock *>(block);
  }
  for (size_t next = untouched_; next < count_ && n < max; ++next) {
    blocks[n++] = memory_.get() + next * blockSize_;
  }
  return n;
}

void *BlockPool::Acquire() noexcept {
  void *block = Peek();
  if (block == nullptr) {
    return nullptr;
  }
  if (free_ != nullptr) {
    free_ = free_->next;
  } else {
    ++untouched_;
  }
  ++out_;
  return block;
}

void BlockPool::Release(void *block) noexcept {
  // The returned block's own bytes become the list node, so releasing needs no memory.
  free_ = ::new (block) FreeBlock{free_};
  --out_;
  if (abandoned_ && out_ == 0) {
    // Ends this pool; nothing of it may be touched after this block.
    std::unique_ptr<BlockPool> last = std::move(self_);
  }
}

void BlockPoolRelease::operator()(BlockPool *pool) const noexcept {
  pool->abandoned_ = true;
  if (pool->out_ == 0) {
    std::unique_ptr<BlockPool> last = std::move(pool->self_);
  }
}

} // namespace rtp::impl
