#include "ConnectionPlaces.h"

namespace lumatrek::web {

ConnectionPlaces::Admission ConnectionPlaces::Admit(const std::string &address,
                                                    Clock::time_point now) {
  Admission admission{Verdict::Admitted};
  auto counted = perAddress_.find(address);
  if (counted != perAddress_.end() && counted->second >= limits_.perAddress) {
    return {Verdict::AddressFull};
  }
  if (entries_.size() >= limits_.places) {
    if (heads_.empty()) {
      return {Verdict::PlacesFull}; // every place holds a request in progress
    }
    admission.evicted = heads_.front();
    Forget(admission.evicted);
  }
  admission.id = next_++;
  heads_.push_back(admission.id);
  entries_.emplace(admission.id, Entry{address, Phase::Head, now, std::prev(heads_.end())});
  ++perAddress_[address];
  return admission;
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

void ConnectionPlaces::Unqueue(Entry &entry) {
  if (std::list<Id> *queue = QueueOf(entry.phase)) {
    queue->erase(entry.queued);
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
  if (std::list<Id> *queue = QueueOf(phase)) {
    queue->push_back(id);
    entry.queued = std::prev(queue->end());
  }
}

void ConnectionPlaces::Forget(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  Unqueue(it->second);
  auto counted = perAddress_.find(it->second.address);
  if (--counted->second == 0) {
    perAddress_.erase(counted);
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
