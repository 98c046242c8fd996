#pragma once

// The places of one listening port and who holds them: each connection from its accept to
// its close, in the phase it is in, with the deadline of that phase. No sockets here: the
// listener's loop asks and acts (ServerLoop), so the rules are tested with a clock of their
// own.
//
// Every phase in which a connection waits on its client has a deadline that no pace of the
// client stretches: a request's head (for HTTPS the handshake too, and between requests the
// wait for the next one) must arrive within `head` of its start, a body within `body` of its
// head, and an answer must be taken within `send` of being queued. While the server prepares
// an answer (the processing instance may be asked) the connection has no deadline here.
// When every place is taken, a newcomer still gets one: a connection that waits on its client
// (an unfinished head, a trickled body, an unread answer) gives way, the one that has waited
// longest among those of the address that holds the most places. So slow clients, whether
// they send or read slowly, can hold the port for a few seconds at most and never keep a new
// request out; and attackers who open connections as fast as theirs are closed push out one
// another, not the client with a place or two that is still in its TLS handshake.
//
// Threads: one (the listener's loop); not thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumatrek::web {

class ConnectionPlaces {
public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uintptr_t; // never 0; fits the server's per-connection pointer

  // Answer: the server prepares the answer. Send: the answer waits for the client to take it.
  enum class Phase { Head, Body, Answer, Send };

  struct Limits {
    std::size_t places;
    std::size_t perAddress;
    Clock::duration head;
    Clock::duration body;
    Clock::duration send;
  };

  enum class Verdict { Admitted, AddressFull, PlacesFull };
  struct Admission {
    Verdict verdict;
    Id id = 0;      // the newcomer's, when admitted
    Id evicted = 0; // the connection that gave way to it (forgotten already), or 0
  };

  explicit ConnectionPlaces(Limits limits) : limits_(limits) {}

  // A connection accepted from `address` at `now`, in its head phase.
  Admission Admit(const std::string &address, Clock::time_point now);
  // The connection has entered `phase` at `now`; unknown ids are ignored.
  void Enter(Id id, Phase phase, Clock::time_point now);
  // The connection is closed or being closed: its place is free. Unknown ids are ignored.
  void Forget(Id id);
  // The connections whose deadline has passed at `now`; they are forgotten.
  std::vector<Id> TakeExpired(Clock::time_point now);
  // The earliest deadline of any connection.
  std::optional<Clock::time_point> NextDeadline() const;

  std::optional<Phase> PhaseOf(Id id) const;
  std::size_t Size() const { return entries_.size(); }
  const Limits &Bounds() const { return limits_; }

private:
  struct Address {
    std::size_t places = 0;
    std::list<Id> waiting; // its connections waiting on their client, oldest wait first
  };
  struct Entry {
    std::map<std::string, Address>::iterator address;
    Phase phase;
    Clock::time_point since;
    std::list<Id>::iterator queued;  // in the queue of its phase; unused while answering
    std::list<Id>::iterator waiting; // in its address's waiting; unused while answering
  };

  struct Queue {
    std::list<Id> ids;
    Clock::duration limit;
  };

  Queue *QueueOf(Phase phase);
  void Enqueue(Id id, Entry &entry);
  void Unqueue(Entry &entry);
  Id GivesWay() const;

  const Limits limits_;
  Id next_ = 1;
  std::unordered_map<Id, Entry> entries_;
  // Oldest first: entries join at the back with the current time, so each list is in order of
  // its deadlines.
  Queue heads_{{}, limits_.head};
  Queue bodies_{{}, limits_.body};
  Queue sends_{{}, limits_.send};
  std::map<std::string, Address> addresses_;
};

} // namespace lumatrek::web
