#pragma once

// The allocator behind FreeTcpPort and FreeUdpPortPair (FreePort.h): blocks of port numbers,
// each held with a lock file while this process lives, handed out in order.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport::detail {

struct PortPool {
  unsigned first = 0;     // the first port of the first block
  unsigned blocks = 0;    // how many blocks there are
  unsigned blockSize = 0; // ports a block, an even number
};

// The machine's pool: the larger stretch beside the kernel's ephemeral range, in whole blocks.
PortPool MachinePool();

// Whether the port can be bound on every address, IPv4 and IPv6, for TCP and UDP, without
// SO_REUSEADDR: false while any socket of the network namespace has it bound or a connection
// on it lingers in TIME_WAIT.
bool FreeEverywhere(unsigned port);

class PortBlocks {
public:
  PortBlocks(const PortPool &pool, std::string lockDir);
  // Gives the blocks back (the process-wide allocator keeps them until the process ends).
  ~PortBlocks();
  PortBlocks(const PortBlocks &) = delete;
  PortBlocks &operator=(const PortBlocks &) = delete;

  // The first of count consecutive free ports (an even one for two). Throws when every block
  // is held by another allocator.
  std::uint16_t Take(unsigned count);

private:
  // Where the search for a block starts: a place that depends on the process id, so that
  // processes started together seldom try the same files.
  unsigned FirstTry() const;
  void Claim();

  std::mutex mutex_;
  const PortPool pool_;
  const std::string lockDir_;
  pid_t owner_;
  unsigned cursor_;
  unsigned next_ = 0;
  unsigned end_ = 0;
  std::vector<int> held_;
};

} // namespace testsupport::detail
