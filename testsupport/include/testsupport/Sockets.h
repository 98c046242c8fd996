#pragma once

// The test's own ends of the programs' network ports: UDP sockets, a TCP listener that holds
// its port, and a TCP client for line and HTTP exchanges. Every wait has a limit, after which
// it reports nothing instead of hanging the test. Sockets belong to the network namespace of
// the thread that makes them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

constexpr std::uint32_t kAnyAddress = 0;         // 0.0.0.0: every address, host order
constexpr std::uint32_t kLoopback = 0x7f000001;  // 127.0.0.1
constexpr std::uint32_t kLoopback2 = 0x7f000002; // 127.0.0.2

// How long a socket waits for a peer: only a hung peer makes it pass.
constexpr std::chrono::milliseconds kSocketLimit{60000};

using Bytes = std::vector<std::uint8_t>;

struct Datagram {
  std::uint32_t from = 0; // the sender's address, host order
  std::uint16_t fromPort = 0;
  Bytes data;
};

// A UDP socket bound to (ip, port); port 0 takes one the kernel picks. Throws when the bind
// fails.
class UdpSocket {
public:
  explicit UdpSocket(std::uint32_t ip = kLoopback, std::uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;

  std::uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

  // Whether the datagram went out whole.
  [[nodiscard]] bool SendTo(std::uint32_t ip, std::uint16_t port, const Bytes &data) const;
  // Waits for a datagram; nothing after the limit.
  std::optional<Bytes> Receive(std::chrono::milliseconds limit = kSocketLimit) const;
  // A datagram already waiting, else nothing.
  std::optional<Bytes> TryReceive() const;
  // Waits for a datagram and tells where it came from; nothing after the limit.
  std::optional<Datagram> ReceiveFrom(std::chrono::milliseconds limit = kSocketLimit) const;
  // All datagrams already waiting.
  std::vector<Bytes> TakeAll() const;

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listening TCP socket on (ip, port) that holds the port while it lives; port 0 takes one
// the kernel picks. Throws when the port is taken.
class TcpListener {
public:
  explicit TcpListener(std::uint16_t port = 0, std::uint32_t ip = kLoopback, int backlog = 16);
  ~TcpListener();
  TcpListener(const TcpListener &) = delete;
  TcpListener &operator=(const TcpListener &) = delete;

  std::uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One TCP connection to address:port (dotted text). Each wait (the connection, a send that
// would block, a read) gives up after the limit; a failed connection leaves Connected() false
// and every exchange empty, so that callers can poll until the answer they wait for comes.
class TcpConnection {
public:
  explicit TcpConnection(std::uint16_t port, std::chrono::milliseconds limit = kSocketLimit)
      : TcpConnection("127.0.0.1", port, limit) {}
  TcpConnection(const std::string &address, std::uint16_t port,
                std::chrono::milliseconds limit = kSocketLimit);
  ~TcpConnection();
  TcpConnection(const TcpConnection &) = delete;
  TcpConnection &operator=(const TcpConnection &) = delete;

  bool Connected() const { return fd_ >= 0 && connected_; }
  int Fd() const { return fd_; }

  // Sends all of the bytes; false when the connection fails first.
  bool Send(const std::string &bytes);
  // The next line without its end; "" at the end of the stream or after the limit.
  std::string ReadLine();
  // Exactly n bytes, or what came before the end of the stream or the limit.
  std::string Read(std::size_t n);
  // One request line out, one answer line back; "" when none came.
  std::string Ask(const std::string &request);
  // Reads until the peer closes the connection or the limit passes; what came.
  std::string ReadToEnd();
  // True once the peer has closed the connection (end of stream or reset).
  bool ClosedByPeer();
  // Ends both directions, which also wakes a Send blocked on another thread.
  void Shutdown();
  // Ends the sending direction: the peer reads the end of the stream.
  void ShutdownWrite();

private:
  bool Ready(short events) const;

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::milliseconds limit_;
  std::string buffer_;
};

struct HttpAnswer {
  int status = 0; // 0: no answer
  std::string contentType;
  std::string body;
};

// One GET on a fresh connection that the server closes; each wait gives up after the limit.
HttpAnswer HttpGet(const std::string &address, std::uint16_t port, const std::string &path,
                   std::chrono::milliseconds limit = kSocketLimit);

// One request line to a JSON control port on a fresh connection; the answer line without its
// end, or "" when none came within the limit.
std::string ControlRequest(const std::string &address, std::uint16_t port,
                           const std::string &request,
                           std::chrono::milliseconds limit = kSocketLimit);

} // namespace testsupport
