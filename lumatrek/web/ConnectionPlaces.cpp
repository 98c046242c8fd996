/*
 * Keeps a place for each admitted connection, limited per client address and in total. In the
 * Head, Body and Send phases an id sits on that phase's queue, which has its own time limit, and
 * on its address's waiting list; in Answer it sits on neither, so it never expires or gives way.
 * TakeExpired and NextDeadline read only the queue fronts, which are the oldest entries as long as
 * the times passed in never go back.
 */
#include "ConnectionPlaces.h"

namespace lumatrek::web {

ConnectionPlaces::Admission ConnectionPlaces::Admit(const std::string &address,
                                                    Clock::time_point now) {
  Admission admission{Verdict::Admitted};
  auto known = addresses_.find(address);
  // Checked before any eviction, so a refused address costs no one a place.
  if (known != addresses_.end() && known->second.places >= limits_.perAddress) {
    return {Verdict::AddressFull};
  }
  if (entries_.size() >= limits_.places) {
    // Example: with every place in the Answer phase, GivesWay returns 0 and the new client is
    // refused.
    admission.evicted = GivesWay();
    if (admission.evicted == 0) {
      return {Verdict::PlacesFull}; // every place holds a request in progress
    }
    Forget(admission.evicted);
  }
  do {
    // Skips 0, which GivesWay uses to mean no choice, and any id still held after a wrap.
    admission.id = next_++; // wraps only on 32 bits, after billions of connections
  } while (admission.id == 0 || entries_.contains(admission.id));
  // The first connection of an address creates its record with zero places.
  auto [place, added] = addresses_.try_emplace(address);
  ++place->second.places;
  Entry &entry = entries_[admission.id];
  entry.address = place;
  entry.phase = Phase::Head;
  entry.since = now;
  Enqueue(admission.id, entry);
  return admission;
}

// Among the addresses with a connection waiting on its client, the one that holds the most
// places (of equals, the one whose wait began first) gives up its longest wait.
ConnectionPlaces::Id ConnectionPlaces::GivesWay() const {
  const Address *chosen = nullptr;
  Clock::time_point chosenSince;
  for (const auto &[name, address] : addresses_) {
    if (address.waiting.empty()) {
      continue;
    }
    const Clock::time_point since = entries_.at(address.waiting.front()).since;
    // Example: A holds 3 places and B holds 2; A's wait is taken even if B's began earlier.
    if (chosen == nullptr || address.places > chosen->places ||
        (address.places == chosen->places && since < chosenSince)) {
      chosen = &address;
      chosenSince = since;
    }
  }
  return chosen != nullptr ? chosen->waiting.front() : 0;
}

ConnectionPlaces::Queue *ConnectionPlaces::QueueOf(Phase phase) {
  switch (phase) {
  case Phase::Head:
    return &heads_;
  case Phase::Body:
    return &bodies_;
  case Phase::Send:
    return &sends_;
  case Phase::Answer:
    break;
  }
  return nullptr;
}

void ConnectionPlaces::Enqueue(Id id, Entry &entry) {
  if (Queue *queue = QueueOf(entry.phase)) {
    queue->ids.push_back(id);
    // The stored iterators let Unqueue erase in constant time; list iterators stay valid as other
    // ids come and go.
    entry.queued = std::prev(queue->ids.end());
    std::list<Id> &waiting = entry.address->second.waiting;
    waiting.push_back(id);
    entry.waiting = std::prev(waiting.end());
  }
}

void ConnectionPlaces::Unqueue(Entry &entry) {
  if (Queue *queue = QueueOf(entry.phase)) {
    queue->ids.erase(entry.queued);
    entry.address->second.waiting.erase(entry.waiting);
  }
}

void ConnectionPlaces::Enter(Id id, Phase phase, Clock::time_point now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  Entry &entry = it->second;
  Unqueue(entry);
  entry.phase = phase;
  entry.since = now;
  Enqueue(id, entry);
}

void ConnectionPlaces::Forget(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  Unqueue(it->second);
  // The address record goes with its last place.
  if (--it->second.address->second.places == 0) {
    addresses_.erase(it->second.address);
  }
  entries_.erase(it);
}

std::vector<ConnectionPlaces::Id> ConnectionPlaces::TakeExpired(Clock::time_point now) {
  std::vector<Id> expired;
  for (Queue *queue : {&heads_, &bodies_, &sends_}) {
    // Forget pops the front, so the scan moves on to the next-oldest id; the first front that is
    // not yet due ends the scan for that queue.
    while (!queue->ids.empty() && now - entries_.at(queue->ids.front()).since >= queue->limit) {
      expired.push_back(queue->ids.front());
      Forget(queue->ids.front());
    }
  }
  return expired;
}

std::optional<ConnectionPlaces::Clock::time_point> ConnectionPlaces::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Queue *queue : {&heads_, &bodies_, &sends_}) {
    if (!queue->ids.empty()) {
      const Clock::time_point due = entries_.at(queue->ids.front()).since + queue->limit;
      next = next ? std::min(*next, due) : due;
    }
  }
  return next;
}

std::optional<ConnectionPlaces::Phase> ConnectionPlaces::PhaseOf(Id id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second.phase;
}

} // namespace lumatrek::web
