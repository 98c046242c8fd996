/*
 * A small HTTPS server that runs on its own threads and passes each parsed HTTP/1.1 request to a
 * handler. An acceptor thread polls the listening socket and a stop eventfd, and starts one worker
 * thread per connection, up to kMaxConnections at a time. Each worker does the TLS handshake,
 * reads one request after another (head, then a body sized by Content-Length), calls the handler
 * with a Hold, and writes a JSON reply. The running flag, open sockets, waiter eventfds, worker
 * list and active count are shared under one mutex. Stop wakes every blocked thread and joins
 * them, and Start can then listen again.
 */
#include "kubefake/HttpsServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kubefake {
namespace {

// Once the buffered bytes pass this size with no blank line yet, the connection is closed without
// a reply.
constexpr std::size_t kMaxHead = 64 * 1024;
// A Content-Length above 1048576 gets a 400 reply, and the connection is closed.
constexpr std::size_t kMaxBody = 1 << 20;

// Supplies the phrase for the status line. A code not listed still gets a line, so 418 becomes
// "HTTP/1.1 418 Status".
const char *Reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 409:
    return "Conflict";
  case 422:
    return "Unprocessable Entity";
  case 500:
    return "Internal Server Error";
  case 503:
    return "Service Unavailable";
  default:
    return "Status";
  }
}

// Header names are stored lower-cased so that lookups such as "content-length" match any spelling.
// The cast through unsigned char keeps bytes above 0x7f in tolower's valid range.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs from both ends, so "  5 " becomes "5". An all-blank text gives "",
// because first is npos.
std::string Trim(const std::string &text) {
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

} // namespace

struct HttpsServer::Impl {
  SSL_CTX *context = nullptr;
  Handler handler;
  // Start overwrites this with the bound address, so after a bind to port 0 it holds the port the
  // kernel chose.
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::uint16_t port = 0;

  std::mutex mutex;
  // Accept waits on this while the connection limit is reached. Each ending Serve and Stop notify
  // it.
  std::condition_variable slots;
  bool running = false;
  int listener = -1;
  // An eventfd that Stop writes to, ending Accept's poll.
  int stopEvent = -1;
  std::thread acceptor;
  std::set<int> connections; // sockets of open connections
  std::set<int> waiters;     // eventfds of held requests
  struct Worker {
    std::thread thread;
    // Set by the worker after Serve returns, so Accept can join that thread without blocking.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers; // connection threads
  // The number of connections being served. Accept raises it and the end of Serve lowers it.
  int active = 0;

  ~Impl() {
    if (context != nullptr) {
      SSL_CTX_free(context);
    }
  }

  void Accept() {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
      // After EINTR the revents stay zero, so the loop polls again.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        return;
      }
      // Any event on the stop eventfd ends accepting, even if a connection is also pending.
      if (fds[1].revents != 0) {
        return;
      }
      if ((fds[0].revents & POLLIN) == 0) {
        continue;
      }
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::unique_lock lock(mutex);
      // At the limit, the accepted socket stays unserved until a slot frees. Stop clears running
      // and notifies, which ends the wait and closes the socket.
      slots.wait(lock, [&] { return active < kMaxConnections || !running; });
      if (!running) {
        ::close(fd);
        return;
      }
      // Finished connection threads are joined here, so that the list stays short.
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      // The fd is counted and registered under the lock before its thread exists, so a Stop
      // running from here on will shut it down.
      ++active;
      connections.insert(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           Serve(fd);
                           done->store(true);
                         }),
                         done});
    }
  }

  // Reads until the head is complete; false on end of stream or an error.
  bool ReadMore(SSL *ssl, std::string &buffer) {
    // Makes one SSL_read of at most 16 KiB and appends the data. It returns false on end of stream
    // or an error.
    char chunk[16 * 1024];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Calls SSL_write until every byte is sent, and returns false at the first failed call.
  bool WriteAll(SSL *ssl, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The Holding given to the handler, tied to the socket of one connection.
  class Hold final : public Holding {
  public:
    Hold(Impl &impl, int fd) : impl_(impl), fd_(fd) {}
    // Returns true once released() holds. It returns false if the server stops, the client hangs
    // up, poll fails or no eventfd can be made. Wake and Stop write to the eventfd so that poll
    // returns and the predicate is checked again.
    bool WaitUntil(const std::function<bool()> &released) override {
      const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        return false;
      }
      {
        const std::lock_guard lock(impl_.mutex);
        // The eventfd is registered before the first check. A Wake that comes between a check and
        // the poll still sets the counter, so poll returns at once.
        impl_.waiters.insert(wake);
      }
      bool result = false;
      while (true) {
        if (released()) {
          result = true;
          break;
        }
        {
          const std::lock_guard lock(impl_.mutex);
          if (!impl_.running) {
            break;
          }
        }
        // POLLRDHUP reports a peer close without reading the socket, so the next request's bytes
        // stay unread.
        pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
          break;
        }
        if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          break;
        }
        // Draining the counter makes the next poll block until a new Wake.
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
      }
      {
        const std::lock_guard lock(impl_.mutex);
        impl_.waiters.erase(wake);
      }
      ::close(wake);
      return result;
    }

  private:
    Impl &impl_;
    int fd_;
  };

  void Serve(int fd) {
    // A client gone mid-answer must not end the process: OpenSSL writes with write(2).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies only to this thread.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL *ssl = SSL_new(context);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      std::string buffer;
      Hold hold(*this, fd);
      while (true) {
        std::size_t headEnd;
        // Bytes left over from the previous request stay in buffer, so several requests can follow
        // on one connection.
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
          if (buffer.size() > kMaxHead || !ReadMore(ssl, buffer)) {
            headEnd = std::string::npos;
            break;
          }
        }
        if (headEnd == std::string::npos) {
          break;
        }
        HttpRequest request;
        bool valid = true;
        const std::string head = buffer.substr(0, headEnd);
        // Drops the head and its blank line. What remains is the body and maybe the next request.
        buffer.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t space1 = requestLine.find(' ');
        const std::size_t space2 = requestLine.rfind(' ');
        // For "GET /x HTTP/1.1", space1 is 3 and space2 is 6, so target is "/x". A line with a
        // single space makes space2 equal space1, and the request is rejected. The version is not
        // checked.
        if (space1 == std::string::npos || space2 == space1) {
          valid = false;
        } else {
          request.method = requestLine.substr(0, space1);
          request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
        }
        // Lines without a colon are skipped, and a repeated header keeps its last value.
        while (lineEnd != std::string::npos) {
          const std::size_t start = lineEnd + 2;
          lineEnd = head.find("\r\n", start);
          const std::string line = head.substr(start, lineEnd - start);
          const std::size_t colon = line.find(':');
          if (colon != std::string::npos) {
            request.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
          }
        }
        std::size_t length = 0;
        // Chunked bodies are not read, so any Transfer-Encoding gets a 400.
        if (request.headers.count("transfer-encoding") != 0) {
          valid = false;
        } else if (const auto it = request.headers.find("content-length");
                   it != request.headers.end()) {
          try {
            // stoul throws when there are no digits, which gives a 400. "-1" wraps to a huge
            // value, which fails the kMaxBody check.
            length = std::stoul(it->second);
          } catch (...) {
            valid = false;
          }
        }
        if (!valid || length > kMaxBody) {
          WriteAll(ssl,
                   "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          break;
        }
        while (buffer.size() < length) {
          if (!ReadMore(ssl, buffer)) {
            break;
          }
        }
        // A body cut short by end of stream ends the connection with no reply.
        if (buffer.size() < length) {
          break;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        // The handler may block inside hold.WaitUntil. If the reply has close set, the connection
        // is dropped and nothing is sent.
        const HttpReply reply = handler(request, hold);
        if (reply.close) {
          break;
        }
        // Every reply is labelled JSON and carries no Connection header, so the client may send
        // further requests on this connection.
        const std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                   Reason(reply.status) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        if (!WriteAll(ssl, answer)) {
          break;
        }
      }
    }
    // Leaves no queued OpenSSL errors on this thread.
    ERR_clear_error();
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    {
      const std::lock_guard lock(mutex);
      // Once the fd is removed, Stop no longer shuts it down. The notify after unlocking lets
      // Accept use the freed slot.
      connections.erase(fd);
      --active;
    }
    ::close(fd);
    slots.notify_all();
  }
};

// Requires TLS 1.2 or newer and throws if setup or address parsing fails. An address containing
// ':' is parsed as IPv6.
HttpsServer::HttpsServer(X509 *certificate, EVP_PKEY *key, const std::string &address,
                         std::uint16_t port, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->context = SSL_CTX_new(TLS_server_method());
  if (impl_->context == nullptr ||
      SSL_CTX_set_min_proto_version(impl_->context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(impl_->context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->context, key) != 1) {
    throw std::runtime_error("fake API server: TLS set-up failed");
  }
  // With this mode, blocking SSL_read and SSL_write retry by themselves after records that carry
  // no application data.
  SSL_CTX_set_mode(impl_->context, SSL_MODE_AUTO_RETRY);
  if (address.find(':') != std::string::npos) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&impl_->address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) {
      throw std::runtime_error("fake API server: bad address " + address);
    }
    impl_->addressLength = sizeof(sockaddr_in6);
  } else {
    auto *in = reinterpret_cast<sockaddr_in *>(&impl_->address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
      throw std::runtime_error("fake API server: bad address " + address);
    }
    impl_->addressLength = sizeof(sockaddr_in);
  }
  Start();
}

HttpsServer::~HttpsServer() { Stop(); }

std::uint16_t HttpsServer::Port() const { return impl_->port; }

// Does nothing if the server is already running. It throws if it cannot bind or listen.
void HttpsServer::Start() {
  const std::lock_guard lock(impl_->mutex);
  if (impl_->running) {
    return;
  }
  const int fd = ::socket(impl_->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&impl_->address), impl_->addressLength) != 0 ||
      listen(fd, 128) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("fake API server: cannot listen: " + why);
  }
  // Later starts take the same port.
  socklen_t length = impl_->addressLength;
  // For example, with port 0 the kernel might pick 41234. That port is stored in address, so Port
  // returns it and a later bind reuses it.
  getsockname(fd, reinterpret_cast<sockaddr *>(&impl_->address), &length);
  impl_->port = ntohs(impl_->address.ss_family == AF_INET6
                          ? reinterpret_cast<sockaddr_in6 *>(&impl_->address)->sin6_port
                          : reinterpret_cast<sockaddr_in *>(&impl_->address)->sin_port);
  impl_->listener = fd;
  impl_->stopEvent = eventfd(0, EFD_CLOEXEC);
  impl_->running = true;
  // The raw Impl pointer is safe to use here because the destructor calls Stop, which joins this
  // thread.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

// The order matters: the acceptor is joined before the worker list is taken, so no worker can be
// added after the list is taken.
void HttpsServer::Stop() {
  std::list<Impl::Worker> workers;
  std::thread acceptor;
  {
    const std::lock_guard lock(impl_->mutex);
    if (!impl_->running) {
      return;
    }
    impl_->running = false;
    const std::uint64_t one = 1;
    (void)!::write(impl_->stopEvent, &one, sizeof one);
    for (const int fd : impl_->connections) {
      // shutdown makes blocked SSL_read calls in the workers return, so each Serve ends.
      shutdown(fd, SHUT_RDWR);
    }
    // Held requests wake, see running is false and return false.
    for (const int fd : impl_->waiters) {
      (void)!::write(fd, &one, sizeof one);
    }
    acceptor = std::move(impl_->acceptor);
  }
  impl_->slots.notify_all();
  acceptor.join();
  {
    const std::lock_guard lock(impl_->mutex);
    workers = std::move(impl_->workers);
    impl_->workers.clear();
  }
  // The workers are joined outside the lock, because each Serve takes the mutex as it ends.
  for (Impl::Worker &worker : workers) {
    worker.thread.join();
  }
  ::close(impl_->listener);
  ::close(impl_->stopEvent);
  // Reset so that Start can open both again.
  impl_->listener = impl_->stopEvent = -1;
}

// Makes every held request check its release predicate again.
void HttpsServer::Wake() {
  const std::lock_guard lock(impl_->mutex);
  const std::uint64_t one = 1;
  for (const int fd : impl_->waiters) {
    (void)!::write(fd, &one, sizeof one);
  }
}

} // namespace kubefake
