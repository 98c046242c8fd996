#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace rtp {

class RTPSourceData;

// The session's table of sources, keyed by SSRC, with a cursor for walking it. The cursor is
// reset when the table changes, which happens only inside the session's Poll.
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
  size_t GetSourceCount() const { return table_.size(); }

  bool GotoFirstSource();
  bool GotoNextSource();
  bool GotoFirstSourceWithData();
  bool GotoNextSourceWithData();
  RTPSourceData *GetCurrentSourceInfo() const;

  // For the session.
  RTPSourceData *Create(uint32_t ssrc); // the SSRC must not be in the table
  void Remove(uint32_t ssrc);
  void Clear();
  template <typename F> void ForEach(F &&f) {
    for (auto &entry : table_) {
      f(*entry.second);
    }
  }
  template <typename F> void ForEach(F &&f) const {
    for (const auto &entry : table_) {
      f(static_cast<const RTPSourceData &>(*entry.second));
    }
  }

private:
  using Table = std::unordered_map<uint32_t, std::unique_ptr<RTPSourceData>>;
  bool SkipToData();

  Table table_;
  Table::iterator cursor_;
};

} // namespace rtp
