#include "ConnectionPlaces.h"

namespace lumatrek::web {

ConnectionPlaces::Admission ConnectionPlaces::Admit(const std::string &address,
                                                    Clock::time_point now) {
  Admission admission{Verdict::Admitted};
  auto known = addresses_.find(address);
  if (known != addresses_.end() && known->second.places >= limits_.perAddress) {
    return {Verdict::AddressFull};
  }
  if (entries_.size() >= limits_.places) {
    admission.evicted = GivesWay();
    if (admission.evicted == 0) {
      return {Verdict::PlacesFull}; // every place holds a request in progress
    }
    Forget(admission.evicted);
  }
  do {
    admission.id = next_++; // wraps only on 32 bits, after billions of connections
  } while (admission.id == 0 || entries_.contains(admission.id));
  auto [place, added] = addresses_.try_emplace(address);
  ++place->second.places;
  Entry &entry = entries_[admission.id];
  entry.address = place;
  entry.phase = Phase::Head;
  entry.since = now;
  Queue(admission.id, entry);
  return admission;
}

// Among the addresses with a connection waiting for its head, the one that holds the most
// places (of equals, the one whose wait began first) gives up its longest wait.
ConnectionPlaces::Id ConnectionPlaces::GivesWay() const {
  const Address *chosen = nullptr;
  Clock::time_point chosenSince;
  for (const auto &[name, address] : addresses_) {
    if (address.heads.empty()) {
      continue;
    }
    const Clock::time_point since = entries_.at(address.heads.front()).since;
    if (chosen == nullptr || address.places > chosen->places ||
        (address.places == chosen->places && since < chosenSince)) {
      chosen = &address;
      chosenSince = since;
    }
  }
  return chosen != nullptr ? chosen->heads.front() : 0;
}

std::list<ConnectionPlaces::Id> *ConnectionPlaces::QueueOf(Phase phase) {
  switch (phase) {
  case Phase::Head:
    return &heads_;
  case Phase::Body:
    return &bodies_;
  case Phase::Answer:
    break;
  }
  return nullptr;
}

void ConnectionPlaces::Queue(Id id, Entry &entry) {
  if (std::list<Id> *queue = QueueOf(entry.phase)) {
    queue->push_back(id);
    entry.queued = std::prev(queue->end());
  }
  if (entry.phase == Phase::Head) {
    std::list<Id> &heads = entry.address->second.heads;
    heads.push_back(id);
    entry.headQueued = std::prev(heads.end());
  }
}

void ConnectionPlaces::Unqueue(Entry &entry) {
  if (std::list<Id> *queue = QueueOf(entry.phase)) {
    queue->erase(entry.queued);
  }
  if (entry.phase == Phase::Head) {
    entry.address->second.heads.erase(entry.headQueued);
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
  Queue(id, entry);
}

void ConnectionPlaces::Forget(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  Unqueue(it->second);
  if (--it->second.address->second.places == 0) {
    addresses_.erase(it->second.address);
  }
  entries_.erase(it);
}

std::vector<ConnectionPlaces::Id> ConnectionPlaces::TakeExpired(Clock::time_point now) {
  std::vector<Id> expired;
  for (const auto &[queue, limit] : {std::pair{&heads_, limits_.head}, {&bodies_, limits_.body}}) {
    while (!queue->empty() && now - entries_.at(queue->front()).since >= limit) {
      expired.push_back(queue->front());
      Forget(queue->front());
    }
  }
  return expired;
}

std::optional<ConnectionPlaces::Clock::time_point> ConnectionPlaces::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto &[queue, limit] : {std::pair{&heads_, limits_.head}, {&bodies_, limits_.body}}) {
    if (!queue->empty()) {
      const Clock::time_point due = entries_.at(queue->front()).since + limit;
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
