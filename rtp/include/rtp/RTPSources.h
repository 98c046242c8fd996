#pragma once

#include "rtp/RTPRawPacketPool.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtp {

class RTPSourceData;

// The session's table of sources, keyed by SSRC, with a cursor for walking it.
//
// Its room is fixed when the session is created (Reserve): the sources, their addresses and
// the index all live in storage reserved then, so that a peer sending from ever new SSRCs
// can neither grow the memory nor make the receive path allocate. Two lists run through the
// sources: every source in the order it was last heard from (the longest silent first), and
// the sources that hold queued packets, so that taking the packets out costs what they are
// and not what the table holds.
//
// The cursor is reset when the table changes, which happens only inside the session's Poll.
class RTPSources {
public:
  // How a new source is accepted: with its first packet, or after two packets in sequence
  // (RFC 3550 A.1) with the packets before that dropped or kept.
  enum ProbationType { NoProbation, ProbationDiscard, ProbationStore };

  RTPSources();
  ~RTPSources();
  RTPSources(const RTPSources &) = delete;
  RTPSources &operator=(const RTPSources &) = delete;

  RTPSourceData *Get(uint32_t ssrc) const;
  size_t GetSourceCount() const { return count_; }
  size_t GetCapacity() const { return capacity_; }

  // Walks every source, the longest silent first.
  bool GotoFirstSource();
  bool GotoNextSource();
  // Walks the sources that have packets for the application, in the order they got them.
  bool GotoFirstSourceWithData();
  bool GotoNextSourceWithData();
  RTPSourceData *GetCurrentSourceInfo() const { return cursor_; }

  // For the session.
  // Empties the table and reserves room for `capacity` sources (at least 1). Allocates;
  // ERR_RTP_OUTOFMEM when the memory is not there.
  [[nodiscard]] int Reserve(size_t capacity);
  // Real-time safe. A new source; the SSRC must not be in the table. Null when it is full.
  RTPSourceData *Create(uint32_t ssrc) noexcept;
  void Remove(uint32_t ssrc) noexcept;
  void Clear() noexcept;
  // Real-time safe. The source was heard from just now: it becomes the last of the silence
  // order.
  void Heard(RTPSourceData &source) noexcept;
  // The source heard from the longest ago, other than `spared` (0 spares none); null when
  // there is none.
  RTPSourceData *LongestSilent(uint32_t spared) const noexcept;
  // Real-time safe. The source's queue went from empty to not empty, and back.
  void QueueFilled(RTPSourceData &source) noexcept;
  void QueueEmptied(RTPSourceData &source) noexcept;

  template <typename F> void ForEach(F &&f) {
    for (RTPSourceData *s = oldest_; s != nullptr;) {
      RTPSourceData *next = NextHeard(s);
      f(*s);
      s = next;
    }
  }
  template <typename F> void ForEach(F &&f) const {
    for (const RTPSourceData *s = oldest_; s != nullptr; s = NextHeard(s)) {
      f(*s);
    }
  }
  template <typename F> void ForEachWithData(F &&f) {
    for (RTPSourceData *s = firstWithData_; s != nullptr; s = NextWithData(s)) {
      f(*s);
    }
  }

private:
  static RTPSourceData *NextHeard(const RTPSourceData *s) noexcept;
  static RTPSourceData *NextWithData(const RTPSourceData *s) noexcept;
  size_t Slot(uint32_t ssrc) const noexcept;
  void Unindex(uint32_t ssrc) noexcept;
  void UnlinkHeard(RTPSourceData &s) noexcept;
  void UnlinkData(RTPSourceData &s) noexcept;
  bool SkipToData() noexcept;

  impl::BlockPoolHandle pool_;
  // Open addressing with linear probing; a power of two at least twice the capacity.
  std::unique_ptr<RTPSourceData *[]> index_;
  size_t mask_ = 0;
  // Mixed into the hash, so that a peer cannot choose SSRCs that share a slot.
  uint32_t seed_ = 0;
  size_t capacity_ = 0;
  size_t count_ = 0;

  RTPSourceData *oldest_ = nullptr; // silence order
  RTPSourceData *newest_ = nullptr;
  RTPSourceData *firstWithData_ = nullptr;
  RTPSourceData *lastWithData_ = nullptr;

  RTPSourceData *cursor_ = nullptr;
  // A walk over the sources with data goes on from here when the source under the cursor
  // was emptied (its packets taken) and so left that list.
  bool cursorLeftData_ = false;
  RTPSourceData *resume_ = nullptr;
};

} // namespace rtp
