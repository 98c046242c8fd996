#include "testsupport/FreePort.h"

#include "PortBlocks.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace detail {
namespace {

// Small enough that the pool holds a couple of hundred blocks, large enough that most test
// processes need one.
constexpr unsigned kBlockSize = 64;
// Below it, ports that programs and services take by custom (5000, 8080, 8443 ...).
constexpr unsigned kLowestPort = 20000;
// A pool smaller than this would have test processes wait for each other's blocks.
constexpr unsigned kFewestBlocks = 16;
constexpr const char *kRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";
// Shared by every user and every build tree of the machine: its locks keep the ports of an
// AddressSanitizer run apart from those of a normal run beside it.
constexpr const char *kLockDir = "/tmp/lumatrek-test-ports";

bool Bindable(int family, int type, std::uint16_t port) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // A kernel without IPv6 has no IPv6 socket to meet either.
    return family == AF_INET6 && errno == EAFNOSUPPORT;
  }
  bool bound = false;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  } else {
    const int only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  close(fd);
  return bound;
}

} // namespace

PortPool MachinePool() {
  unsigned low = 32768;
  unsigned high = 60999;
  std::ifstream(kRangeFile) >> low >> high;
  const PortPool below{kLowestPort, low > kLowestPort ? (low - kLowestPort) / kBlockSize : 0,
                       kBlockSize};
  const PortPool above{high + 1, high < 65535 ? (65535 - high) / kBlockSize : 0, kBlockSize};
  const PortPool pool = below.blocks >= above.blocks ? below : above;
  if (pool.blocks < kFewestBlocks) {
    throw std::runtime_error(std::string("too few ports for tests outside the ephemeral range "
                                         "that ") +
                             kRangeFile + " gives");
  }
  return pool;
}

bool FreeEverywhere(unsigned port) {
  for (const int family : {AF_INET, AF_INET6}) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      if (!Bindable(family, type, static_cast<std::uint16_t>(port))) {
        return false;
      }
    }
  }
  return true;
}

PortBlocks::PortBlocks(const PortPool &pool, std::string lockDir)
    : pool_(pool), lockDir_(std::move(lockDir)), owner_(getpid()), cursor_(FirstTry()) {}

PortBlocks::~PortBlocks() {
  for (const int fd : held_) {
    close(fd);
  }
}

unsigned PortBlocks::FirstTry() const { return static_cast<unsigned>(getpid()) % pool_.blocks; }

std::uint16_t PortBlocks::Take(unsigned count) {
  const std::lock_guard lock(mutex_);
  if (owner_ != getpid()) {
    // A child made by fork inherits the descriptors of the parent's locks, not the right to
    // its ports: it takes blocks of its own. Closing its copies leaves the parent's locks.
    for (const int fd : held_) {
      close(fd);
    }
    held_.clear();
    owner_ = getpid();
    cursor_ = FirstTry();
    next_ = end_ = 0;
  }
  for (;;) {
    next_ += count > 1 ? next_ % 2 : 0;
    if (next_ + count > end_) {
      Claim();
      continue;
    }
    const unsigned first = next_;
    next_ += count;
    bool free = true;
    for (unsigned port = first; port < first + count && free; ++port) {
      free = FreeEverywhere(port);
    }
    if (free) {
      return static_cast<std::uint16_t>(first);
    }
  }
}

void PortBlocks::Claim() {
  if (mkdir(lockDir_.c_str(), 01777) == 0) {
    chmod(lockDir_.c_str(), 01777); // past the umask: every user's tests share the directory
  }
  for (unsigned i = 0; i < pool_.blocks; ++i) {
    const unsigned block = (cursor_ + i) % pool_.blocks;
    const unsigned first = pool_.first + block * pool_.blockSize;
    const std::string path = lockDir_ + "/" + std::to_string(first);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      continue;
    }
    fchmod(fd, 0666);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    // The kernel releases the lock when the process ends, also after a crash.
    held_.push_back(fd);
    cursor_ = block + 1;
    next_ = first;
    end_ = first + pool_.blockSize;
    return;
  }
  throw std::runtime_error("every block of test ports is held by another test process (lock "
                           "files in " +
                           lockDir_ + ")");
}

namespace {
PortBlocks &Blocks() {
  static PortBlocks blocks(MachinePool(), kLockDir);
  return blocks;
}
} // namespace

} // namespace detail

std::uint16_t FreeTcpPort() { return detail::Blocks().Take(1); }

std::uint16_t FreeUdpPortPair() { return detail::Blocks().Take(2); }

} // namespace testsupport
