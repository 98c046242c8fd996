/*
 * Checks that FreeTcpPort and FreeUdpPortPair give ports that can be bound everywhere, that lie
 * outside the ephemeral range and that never repeat across calls, threads or forked processes. It
 * also checks, on a pool of a single port, that PortBlocks respects another allocator's lock and
 * passes over bound ports.
 */
#include "testsupport/FreePort.h"

#include "PortBlocks.h"
#include "testsupport/Sockets.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

using testsupport::FreeTcpPort;
using testsupport::FreeUdpPortPair;
using testsupport::detail::FreeEverywhere;
using testsupport::detail::PortBlocks;
using testsupport::detail::PortPool;

bool InEphemeralRange(unsigned port) {
  unsigned low = 0;
  unsigned high = 0;
  // Reads "low high" from the kernel. If the file cannot be read, both stay 0 and only port 0
  // counts as ephemeral.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return port >= low && port <= high;
}

TEST(FreePort, PortsAreFreeEverywhereOutsideTheEphemeralRangeAndNeverHandedOutTwice) {
  std::set<unsigned> seen;
  for (int i = 0; i < 150; ++i) { // more than one block
    const unsigned tcp = FreeTcpPort();
    EXPECT_TRUE(FreeEverywhere(tcp)) << tcp;
    EXPECT_FALSE(InEphemeralRange(tcp)) << tcp;
    // One set holds TCP and UDP ports, so a port given once for each protocol also fails.
    EXPECT_TRUE(seen.insert(tcp).second) << tcp << " twice";
    const unsigned pair = FreeUdpPortPair();
    EXPECT_EQ(pair % 2, 0u);
    EXPECT_TRUE(FreeEverywhere(pair) && FreeEverywhere(pair + 1)) << pair;
    EXPECT_FALSE(InEphemeralRange(pair) || InEphemeralRange(pair + 1)) << pair;
    EXPECT_TRUE(seen.insert(pair).second && seen.insert(pair + 1).second) << pair << " twice";
  }
}

// A child made by fork, standing for another test process, gets ports of other blocks, also
// while both take ports at the same time.
TEST(FreePort, AnotherProcessNeverGetsThePortsOfThisOne) {
  // The parent takes a port before the fork, so the child starts from a copy of an allocator that
  // already holds a block.
  std::vector<unsigned> mine{FreeTcpPort()};
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    for (int i = 0; i < 100; ++i) {
      const std::uint16_t port = FreeTcpPort();
      // Each port crosses the pipe as two raw bytes. A failed write exits with status 1, which the
      // status check below catches.
      if (write(pipeFds[1], &port, sizeof port) != sizeof port) {
        _exit(1);
      }
    }
    _exit(0);
  }
  // With the parent's write end closed, read reaches end of file once the child exits.
  close(pipeFds[1]);
  for (int i = 0; i < 100; ++i) {
    mine.push_back(FreeTcpPort());
  }
  std::vector<unsigned> theirs;
  std::uint16_t port = 0;
  while (read(pipeFds[0], &port, sizeof port) == sizeof port) {
    theirs.push_back(port);
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), 100u);
  for (const unsigned p : theirs) {
    EXPECT_EQ(std::count(mine.begin(), mine.end(), p), 0) << p << " handed out to both";
  }
}

TEST(FreePort, ThreadsOfOneProcessGetDistinctPorts) {
  std::vector<std::vector<unsigned>> taken(4);
  {
    // The jthreads join at the end of this scope, before the results are read. Each thread writes
    // only its own vector.
    std::vector<std::jthread> threads;
    for (auto &ports : taken) {
      threads.emplace_back([&ports] {
        for (int i = 0; i < 50; ++i) {
          ports.push_back(FreeTcpPort());
        }
      });
    }
  }
  std::set<unsigned> all;
  for (const auto &ports : taken) {
    all.insert(ports.begin(), ports.end());
  }
  // 200 is 4 threads times 50 ports, all distinct.
  EXPECT_EQ(all.size(), 200u);
}

// A pool of one block of one port that this process owns: the port FreeTcpPort gave it.
struct OwnPortPool {
  // A port that this process's allocator already holds, so no other allocator can take it.
  const std::uint16_t port = FreeTcpPort();
  const testsupport::TempDir locks;
  // The pool holds one block of one port, starting at port.
  PortPool Pool() const { return {port, 1, 1}; }
};

TEST(PortBlocks, ABlockHeldByAnotherAllocatorIsNotHandedOutUntilItIsGivenBack) {
  const OwnPortPool own;
  {
    PortBlocks first(own.Pool(), own.locks.String());
    EXPECT_EQ(first.Take(1), own.port);
    // It shares the lock folder with first, so it sees first's lock on the only block and has
    // nothing to take.
    PortBlocks second(own.Pool(), own.locks.String());
    EXPECT_THROW(second.Take(1), std::runtime_error);
  }
  // With first destroyed, its lock file is given back.
  PortBlocks later(own.Pool(), own.locks.String());
  EXPECT_EQ(later.Take(1), own.port);
}

TEST(PortBlocks, APortBoundByAnySocketIsPassedOver) {
  const OwnPortPool own;
  {
    // FreeEverywhere tries every address and both protocols, so a TCP listener on one address
    // makes the port unusable, and so does a UDP socket on another address below.
    const testsupport::TcpListener listener(own.port, testsupport::kLoopback);
    PortBlocks blocks(own.Pool(), own.locks.String());
    EXPECT_THROW(blocks.Take(1), std::runtime_error);
  }
  {
    const testsupport::UdpSocket socket(testsupport::kLoopback2, own.port);
    PortBlocks blocks(own.Pool(), own.locks.String());
    EXPECT_THROW(blocks.Take(1), std::runtime_error);
  }
  PortBlocks blocks(own.Pool(), own.locks.String());
  EXPECT_EQ(blocks.Take(1), own.port);
}

} // namespace
