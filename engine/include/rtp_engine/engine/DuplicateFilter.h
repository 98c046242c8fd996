#pragma once

#include <array>
#include <cstdint>

namespace engine {

// Tells a network duplicate of one stream (one SSRC) from a packet not seen before: a packet
// whose sequence number and RTP timestamp are those of a recent packet already taken. Recent
// means the kWindow sequence numbers up to the highest taken, which covers what RFC 3550
// counts as misordered (100 behind); a packet older than that is taken, as any late packet.
// The timestamp must match too, so that a sender that restarts with the same SSRC and lands
// on recent sequence numbers is not taken for a duplicate.
//
// Real-time safe: no allocation, no lock; Seen costs a few operations, and clearing the slots
// that a jump ahead passes over at most kWindow.
class DuplicateFilter {
public:
  static constexpr std::uint16_t kWindow = 128;

  // True for a duplicate of a packet taken before; otherwise takes this one.
  bool Seen(std::uint16_t sequence, std::uint32_t timestamp) noexcept {
    if (!started_) {
      Restart(sequence, timestamp);
      return false;
    }
    const auto ahead = static_cast<std::uint16_t>(sequence - highest_);
    if (ahead != 0 && ahead < 0x8000) {
      // Newer than any taken: the slots it passes over belong to sequence numbers not seen.
      if (ahead >= kWindow) {
        Restart(sequence, timestamp);
        return false;
      }
      for (std::uint16_t s = 1; s <= ahead; ++s) {
        slots_[Slot(static_cast<std::uint16_t>(highest_ + s))].taken = false;
      }
      highest_ = sequence;
    } else if (static_cast<std::uint16_t>(highest_ - sequence) >= kWindow) {
      return false; // too old to tell
    }
    Entry &entry = slots_[Slot(sequence)];
    if (entry.taken && entry.timestamp == timestamp) {
      return true;
    }
    entry = {timestamp, true};
    return false;
  }

  // Forgets every packet: a new stream begins.
  void Reset() noexcept { started_ = false; }

private:
  struct Entry {
    std::uint32_t timestamp = 0;
    bool taken = false;
  };
  static std::uint16_t Slot(std::uint16_t sequence) noexcept { return sequence % kWindow; }
  void Restart(std::uint16_t sequence, std::uint32_t timestamp) noexcept {
    slots_.fill({});
    highest_ = sequence;
    started_ = true;
    slots_[Slot(sequence)] = {timestamp, true};
  }

  std::array<Entry, kWindow> slots_{};
  std::uint16_t highest_ = 0;
  bool started_ = false;
};

} // namespace engine
