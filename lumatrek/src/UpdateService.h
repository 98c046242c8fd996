#pragma once

// The service that runs on the host's update thread: the JSON control port and the delayed
// saving of the settings. One poll loop serves every client with non-blocking sockets, so a
// slow or silent client costs the others nothing. A round answers a few requests per client
// (the rest wait for the next round), so that one busy client cannot make a round long for
// everybody. Clients that show no progress for kIdleTimeout are closed, and when all slots
// are taken the longest idle one makes room for a newcomer.
//
// Answers a client has not read yet wait here only up to its share (Limits): a client that
// asks and does not read is closed once its answers pass that share, and when the waiting
// answers of all clients together pass their bound, the client with the most unread goes.
// Unread are the answers its socket has refused: the ones queued in this round have not been
// offered yet, so a client that reads what it asked for has none, and is never the one that
// goes, however long its last answer; nor does it go to make room for a newcomer while a
// client with unread answers is there.
//
// Threads: Run and everything it calls run on the update thread; Adopt and Wake are called
// from other update threads through the PortRegistry.
#include "Internal.h"
#include "PortRegistry.h"
#include "UniqueFd.h"

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumatrek::detail {

// Bytes of answers that wait in the service for clients that have not read them yet.
struct UnreadAnswerLimits {
  // One client's share. An answer is taken whenever nothing else waits, however long it is,
  // so a whole tree with long metadata still reaches a client that reads it; the share
  // bounds what piles up behind it.
  std::size_t queuedPerClient = 256 * 1024;
  // All clients together: a full house of clients that do not read holds this, an eighth of
  // their shares, besides what the kernel buffers for each (see PortRegistry).
  std::size_t queuedInAll = 8 * 1024 * 1024;
};

class UpdateService final : public PortUser {
public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::size_t kMaxClients = 256;
  static constexpr std::size_t kMaxAnswersPerRound = 8;
  static constexpr std::chrono::seconds kIdleTimeout{60};

  using Limits = UnreadAnswerLimits;

  UpdateService(ProcessHandle process, uint16_t port, Limits limits = {});
  ~UpdateService() override;
  UpdateService(const UpdateService &) = delete;
  UpdateService &operator=(const UpdateService &) = delete;

  // Binds or joins the control port (none for port 0). False when that failed (logged).
  bool Open();
  // Serves until the process's stop event fires.
  void Run();

  void Adopt(UniqueFd connection) override;
  void Wake() override;

private:
  struct Client {
    Client(UniqueFd socket, ProcessHandle process) : fd(std::move(socket)), connection(process) {}
    UniqueFd fd;
    ControlConnection connection;
    std::string input;
    std::string output;
    std::size_t sent = 0;
    std::size_t fresh = 0; // bytes of output queued in this round, not yet offered to the socket
    std::size_t Unread() const { return output.size() - sent - fresh; }
    bool peerClosed = false; // nothing more to read
    // Refused for good: once its output has gone, the write side is shut and its input
    // discarded until it closes, so that closing with unread input (which sends a reset)
    // cannot destroy the error answer on its way.
    bool closing = false;
    bool shutDown = false;
    std::size_t discarded = 0;
    bool dead = false;
    // Last time bytes moved either way.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    bool backlog = false; // complete requests wait for the next round
  };

  bool Round(std::vector<pollfd> &fds);
  void TakeAdopted();
  void EvictForNewcomer();
  void AcceptAll();
  void Read(Client &client);
  void AnswerLines(Client &client);
  // Queues one answer line; false when that closed the client.
  bool Enqueue(Client &client, std::string_view answer);
  void CloseUnread(Client &client, const char *why);
  void Write(Client &client);

  ProcessHandle process_;
  const uint16_t port_;
  const Limits limits_;
  std::size_t queued_ = 0; // answers waiting here, all clients together
  int listener_ = -1;
  // After a failed accept for want of descriptors, the listener rests a moment instead of
  // waking the loop at once again.
  std::chrono::steady_clock::time_point acceptPausedUntil_{};
  bool joined_ = false;
  UniqueFd wakeFd_;
  std::vector<std::unique_ptr<Client>> clients_;

  std::mutex inboxMutex_;
  std::vector<UniqueFd> inbox_;
};

} // namespace lumatrek::detail
