// A load client for the web console benchmark: CONNECTIONS kept-alive connections, each on a
// thread of its own, ask GET PATH one request after the other for SECONDS and read every
// answer. Prints the answers per second and the failures.
//
//   lumatrek_web_load PORT PATH TLS(0|1) CONNECTIONS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each load thread owns one Connection: a blocking loopback TCP socket, wrapped in a TLS session
// when a context is given, that sends a request and reads into buffer_ until the header block and
// Content-Length bytes of body are in. Bytes past one answer stay in buffer_ for the next
// Exchange. Once a read or write fails, ok_ stays false and every later Exchange fails at once, so
// main counts a failure and replaces the connection.
class Connection {
public:
  // A failed connect or TLS handshake leaves ok_ false; the object is still built, and its
  // destructor closes the socket.
  Connection(std::uint16_t port, SSL_CTX *ctx) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // TCP_NODELAY sends each small request at once instead of holding it until earlier data is
    // acknowledged.
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (ok_ && ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Sends the request and reads its answer whole; false when the connection failed.
  bool Exchange(const std::string &request) {
    if (!ok_ || !Write(request)) {
      return false;
    }
    for (;;) {
      // The header block ends at the first blank line; until that has arrived, more is read.
      const std::size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        // Scans the header lines after the status line for Content-Length, case-insensitively; an
        // answer without one counts as having no body.
        for (std::size_t line = buffer_.find("\r\n") + 2; line < end;) {
          const std::size_t next = buffer_.find("\r\n", line);
          if (strncasecmp(buffer_.c_str() + line, "Content-Length:", 15) == 0) {
            length = std::strtoul(buffer_.c_str() + line + 15, nullptr, 10);
          }
          line = next + 2;
        }
        // Example: a blank line found at 200 with Content-Length 300 needs 200 + 4 + 300 = 504
        // bytes; those are erased and anything after them stays for the next answer.
        if (buffer_.size() >= end + 4 + length) {
          buffer_.erase(0, end + 4 + length);
          return true;
        }
      }
      char chunk[65536];
      const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                     : ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero (peer closed) or an error marks the connection failed for good.
      if (n <= 0) {
        return ok_ = false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  bool Write(const std::string &bytes) {
    // MSG_NOSIGNAL makes a send on a closed socket return an error instead of raising SIGPIPE.
    const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                   : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A short write counts as failure; the rest is not sent.
    return n == static_cast<long>(bytes.size());
  }

  int fd_ = -1;
  SSL *ssl_ = nullptr;
  bool ok_ = false;
  std::string buffer_;
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT PATH TLS CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  // HTTP/1.1 keeps the connection open by default, so one connection serves every request of its
  // thread.
  const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const bool tls = std::atoi(argv[3]) != 0;
  const int connections = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  SSL_CTX *ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;

  std::atomic<long> answers{0};
  std::atomic<long> failures{0};
  // SECONDS is read as a double, so fractions such as 0.5 work.
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      // Answers are counted locally and added once at the end; failures go to the shared atomic as
      // they happen.
      long mine = 0;
      auto connection = std::make_unique<Connection>(port, ctx);
      while (Clock::now() < end) {
        if (connection->Exchange(request)) {
          ++mine;
        } else {
          ++failures;
          // The new connection starts with an empty buffer, and the loop goes on until the
          // deadline.
          connection = std::make_unique<Connection>(port, ctx);
        }
      }
      answers += mine;
    });
  }
  // took runs from here to the last join, so it also covers the final exchanges that end after the
  // deadline.
  const Clock::time_point start = Clock::now();
  for (auto &thread : threads) {
    thread.join();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Example: 120000 answers in 10.0 s print 12000.0, then the failure count.
  std::printf("%.1f %ld\n", static_cast<double>(answers) / took, failures.load());
  if (ctx != nullptr) {
    SSL_CTX_free(ctx);
  }
  return 0;
}
