#pragma once

// Control requests to a processing instance in another program, over TCP to its JSON
// control port. One connection, opened on demand and opened again after any failure, so
// the console follows an instance that restarts. Every exchange is bounded in time: a dead
// or silent instance costs a request at most the time limit, never a blocked server; the
// host-name lookup is bounded by it too.
//
// The protocol pairs answers with requests by their order alone, so the connection carries
// one request at a time and must say exactly one line for it. A connection that says
// anything out of turn (a second line for one request, a line after the exchange gave up on
// it, a line nobody asked for) is dropped, and its answer with it: from then on every answer
// would belong to another request. A line that crosses a request on the wire cannot be told
// from its answer; the next exchange finds the real answer after it and drops the
// connection, so such a line misleads the one answer (as long as the instance answers before
// the next request comes, which it does unless it is itself a request behind).

#include "ControlBackend.h"
#include "LogRateLimit.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>

namespace lumatrek::web {

class RemoteBackend final : public ControlBackend {
public:
  struct Limits {
    std::chrono::milliseconds exchange{2000};         // connect, send and answer together
    std::chrono::milliseconds retryAfterFailure{500}; // answers "unreachable" at once meanwhile
    std::size_t maxAnswer = 4 << 20;
  };

  RemoteBackend(std::string address, std::uint16_t port, Limits limits);
  RemoteBackend(std::string address, std::uint16_t port)
      : RemoteBackend(std::move(address), port, Limits{}) {}
  ~RemoteBackend() override;
  RemoteBackend(const RemoteBackend &) = delete;
  RemoteBackend &operator=(const RemoteBackend &) = delete;

  BackendAnswer Exchange(std::string_view request) override;

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Link { Unknown, Up, Down };
  // What a kept connection did since its last answer.
  enum class Since { Nothing, Spoke, Closed };

  struct Lookup;
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> Resolve(TimePoint deadline);
  bool Connect(TimePoint deadline);
  bool SendLine(std::string_view request, TimePoint deadline);
  bool ReceiveLine(std::string &line, TimePoint deadline);
  Since SinceLastAnswer();
  void DropOutOfTurn();
  void Close();
  void NoteLink(Link now);

  const std::string address_;
  const std::uint16_t port_;
  const Limits limits_;

  // One exchange at a time owns the link (busy_); the others wait for it, up to their
  // own deadline. The fields below belong to the owner.
  std::mutex mutex_;
  std::condition_variable linkFree_;
  bool busy_ = false;

  int fd_ = -1;
  std::shared_ptr<Lookup> lookup_; // a host-name lookup in progress
  std::string received_;
  TimePoint lastFailure_{};
  Link link_ = Link::Unknown;
  // An instance that keeps talking out of turn would otherwise log a line per request.
  detail::LogRateLimit outOfTurnLog_{5, std::chrono::minutes(1)};
};

} // namespace lumatrek::web
