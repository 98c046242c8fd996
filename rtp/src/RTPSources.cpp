#include "rtp/RTPSources.h"

#include "BlockPool.h"

#include "rtp/RTPErrors.h"
#include "rtp/RTPSourceData.h"

#include <algorithm>
#include <bit>
#include <new>
#include <random>

namespace rtp {

RTPSources::RTPSources() = default;

RTPSources::~RTPSources() { Clear(); }

int RTPSources::Reserve(size_t capacity) {
  Clear();
  capacity = std::max<size_t>(capacity, 1);
  const size_t slots = std::bit_ceil(2 * capacity);
  impl::BlockPoolHandle pool = impl::BlockPool::Create(capacity, sizeof(RTPSourceData));
  if (!pool) {
    return ERR_RTP_OUTOFMEM;
  }
  try {
    index_ = std::make_unique<RTPSourceData *[]>(slots); // zeroed: every slot empty
  } catch (const std::bad_alloc &) {
    return ERR_RTP_OUTOFMEM;
  }
  pool_ = std::move(pool);
  mask_ = slots - 1;
  capacity_ = capacity;
  std::random_device device;
  seed_ = device();
  return 0;
}

size_t RTPSources::Slot(uint32_t ssrc) const noexcept {
  // The finaliser of MurmurHash3 over the seeded SSRC: every input bit reaches every slot bit.
  uint32_t h = ssrc ^ seed_;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h & mask_;
}

RTPSourceData *RTPSources::Get(uint32_t ssrc) const {
  if (!index_) {
    return nullptr;
  }
  for (size_t i = Slot(ssrc);; i = (i + 1) & mask_) {
    RTPSourceData *s = index_[i];
    if (s == nullptr || s->ssrc_ == ssrc) {
      return s;
    }
  }
}

RTPSourceData *RTPSources::Create(uint32_t ssrc) noexcept {
  if (count_ >= capacity_) {
    return nullptr;
  }
  void *block = pool_->Acquire();
  if (block == nullptr) {
    return nullptr;
  }
  auto *source = ::new (block) RTPSourceData(ssrc);
  size_t i = Slot(ssrc);
  while (index_[i] != nullptr) {
    i = (i + 1) & mask_;
  }
  index_[i] = source;
  ++count_;
  source->heardPrev_ = newest_;
  (newest_ != nullptr ? newest_->heardNext_ : oldest_) = source;
  newest_ = source;
  cursor_ = nullptr;
  return source;
}

void RTPSources::Unindex(uint32_t ssrc) noexcept {
  size_t i = Slot(ssrc);
  while (index_[i] != nullptr && index_[i]->ssrc_ != ssrc) {
    i = (i + 1) & mask_;
  }
  if (index_[i] == nullptr) {
    return;
  }
  // Backward-shift deletion: later entries of the probe run move up into the hole, so that
  // no look-up stops short at it and no tombstones pile up.
  for (size_t j = (i + 1) & mask_; index_[j] != nullptr; j = (j + 1) & mask_) {
    const size_t home = Slot(index_[j]->ssrc_);
    // The entry at j may fill the hole at i when its home is not within (i, j].
    if (((j - home) & mask_) >= ((j - i) & mask_)) {
      index_[i] = index_[j];
      i = j;
    }
  }
  index_[i] = nullptr;
}

void RTPSources::UnlinkHeard(RTPSourceData &s) noexcept {
  (s.heardPrev_ != nullptr ? s.heardPrev_->heardNext_ : oldest_) = s.heardNext_;
  (s.heardNext_ != nullptr ? s.heardNext_->heardPrev_ : newest_) = s.heardPrev_;
  s.heardPrev_ = s.heardNext_ = nullptr;
}

void RTPSources::UnlinkData(RTPSourceData &s) noexcept {
  if (!s.inDataList_) {
    return;
  }
  if (&s == resume_) {
    resume_ = s.dataNext_;
  }
  if (&s == cursor_ && !cursorLeftData_) {
    cursorLeftData_ = true;
    resume_ = s.dataNext_;
  }
  (s.dataPrev_ != nullptr ? s.dataPrev_->dataNext_ : firstWithData_) = s.dataNext_;
  (s.dataNext_ != nullptr ? s.dataNext_->dataPrev_ : lastWithData_) = s.dataPrev_;
  s.dataPrev_ = s.dataNext_ = nullptr;
  s.inDataList_ = false;
}

void RTPSources::Remove(uint32_t ssrc) noexcept {
  RTPSourceData *source = Get(ssrc);
  if (source == nullptr) {
    return;
  }
  Unindex(ssrc);
  UnlinkHeard(*source);
  UnlinkData(*source);
  --count_;
  cursor_ = nullptr;
  impl::DestroyAndRelease(source, pool_.get());
}

void RTPSources::Clear() noexcept {
  while (oldest_ != nullptr) {
    Remove(oldest_->ssrc_);
  }
  cursor_ = nullptr;
  resume_ = nullptr;
  cursorLeftData_ = false;
}

void RTPSources::Heard(RTPSourceData &source) noexcept {
  if (&source == newest_) {
    return;
  }
  UnlinkHeard(source);
  source.heardPrev_ = newest_;
  newest_->heardNext_ = &source; // not empty: source was in the list and was not the newest
  newest_ = &source;
}

RTPSourceData *RTPSources::LongestSilent(uint32_t spared) const noexcept {
  RTPSourceData *s = oldest_;
  if (s != nullptr && spared != 0 && s->ssrc_ == spared) {
    s = s->heardNext_;
  }
  return s;
}

void RTPSources::QueueFilled(RTPSourceData &source) noexcept {
  if (source.inDataList_) {
    return;
  }
  source.inDataList_ = true;
  source.dataPrev_ = lastWithData_;
  source.dataNext_ = nullptr;
  (lastWithData_ != nullptr ? lastWithData_->dataNext_ : firstWithData_) = &source;
  lastWithData_ = &source;
}

void RTPSources::QueueEmptied(RTPSourceData &source) noexcept { UnlinkData(source); }

RTPSourceData *RTPSources::NextHeard(const RTPSourceData *s) noexcept { return s->heardNext_; }

RTPSourceData *RTPSources::NextWithData(const RTPSourceData *s) noexcept { return s->dataNext_; }

bool RTPSources::GotoFirstSource() {
  cursor_ = oldest_;
  cursorLeftData_ = false;
  return cursor_ != nullptr;
}

bool RTPSources::GotoNextSource() {
  if (cursor_ == nullptr) {
    return false;
  }
  cursor_ = cursor_->heardNext_;
  cursorLeftData_ = false;
  return cursor_ != nullptr;
}

// A source in the list may still have nothing for the application: a source on probation
// keeps the packet that may start its run, unseen until the run is confirmed.
bool RTPSources::SkipToData() noexcept {
  while (cursor_ != nullptr && !cursor_->HasData()) {
    cursor_ = cursor_->dataNext_;
  }
  return cursor_ != nullptr;
}

bool RTPSources::GotoFirstSourceWithData() {
  cursor_ = firstWithData_;
  cursorLeftData_ = false;
  resume_ = nullptr;
  return SkipToData();
}

bool RTPSources::GotoNextSourceWithData() {
  if (cursor_ == nullptr) {
    return false;
  }
  cursor_ = cursorLeftData_ ? resume_ : cursor_->dataNext_;
  cursorLeftData_ = false;
  resume_ = nullptr;
  return SkipToData();
}

} // namespace rtp
