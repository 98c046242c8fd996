#pragma once

// A fake Kubernetes API server for the Lease API over HTTPS, with the real server's
// semantics where the election meets them: bearer tokens (401), GET 404 with a Status body,
// POST 201 or 409 AlreadyExists, PUT 200 with a new resourceVersion, 409 for a stale one,
// 422 without one, PUT creating a missing Lease (201), the server's own metadata (uid,
// creationTimestamp, labels given to SetLabelsOnCreate) kept across writes, and switches to
// fail, stall or close, for every client or one.
//
// Clients are told apart by their tokens: "default" exists from the start, AddClient makes
// more. Thread-safe; its HTTPS threads are its own (HttpsServer).

#include "kubefake/HttpsServer.h"
#include "kubefake/TestPki.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kubefake {

enum class Mode {
  Normal,
  Fail,  // 500 with a Status body
  Stall, // no answer until the mode changes, the client gives up or the server stops
  Close, // the connection is closed without an answer
};

struct RequestRecord {
  std::string client; // empty when the token matched no client
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  int status = 0;                             // 0: closed without an answer
  std::chrono::steady_clock::time_point time; // when it was answered
};

class FakeApiServer {
public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0; // 0: any free port
    // Further addresses the certificate names (for example the address a network
    // namespace reaches the server by).
    std::vector<std::string> extraAddresses;
  };

  FakeApiServer() : FakeApiServer(Options{}) {}
  explicit FakeApiServer(Options options);
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer &) = delete;
  FakeApiServer &operator=(const FakeApiServer &) = delete;

  const std::string &Address() const { return address_; }
  std::uint16_t Port() const { return server_->Port(); }
  const std::string &CaPem() const { return pki_.caPem; }
  // A CA that signed nothing the server shows.
  const std::string &OtherCaPem() const { return pki_.otherCaPem; }

  // A new client and its token (an existing name keeps its token).
  std::string AddClient(const std::string &name);
  std::string Token(const std::string &client) const;
  // ca.crt and token (with a line end, as a mounted token file may have) into dir, which
  // must exist.
  void WriteServiceAccount(const std::string &dir, const std::string &client = "default") const;

  // For every client, or for one (which then overrides the common mode).
  void SetMode(Mode mode);
  void SetMode(const std::string &client, Mode mode);
  void ClearClientModes();
  // The client's next request (with that method, when one is given) is answered with this
  // status and a Status body.
  void FailNext(const std::string &client, int status, const std::string &method = "");
  // Labels the server puts on every Lease it creates, like an admission webhook would.
  void SetLabelsOnCreate(std::map<std::string, std::string> labels);

  // The server gone (listener and connections closed) and back on the same port.
  void Stop();
  void Start();

  // The stored Lease, as a GET would return it.
  std::optional<nlohmann::ordered_json> Lease(const std::string &ns, const std::string &name) const;
  // Stores an object as another writer would (new resourceVersion; uid and creation time
  // when missing).
  void PutLease(const std::string &ns, const std::string &name, nlohmann::ordered_json object);
  // Changes the stored Lease in place, then gives it a new resourceVersion; false when it is
  // missing.
  bool ModifyLease(const std::string &ns, const std::string &name,
                   const std::function<void(nlohmann::ordered_json &)> &change);
  void DeleteLease(const std::string &ns, const std::string &name);
  // Faults of the Lease behind its holder's back. HandLease writes another holder into the
  // stored Lease, as a writer that ignores the election would (acquire and renew time now,
  // transitions one up, the duration when seconds > 0); false when it is missing. WipeLeases
  // drops every Lease, as a server that lost its data.
  bool HandLease(const std::string &ns, const std::string &name, const std::string &holder,
                 int seconds = 0);
  void WipeLeases();

  std::vector<RequestRecord> Requests() const;
  // Requests held by a stall now, and since the start.
  int Held() const;
  std::uint64_t HoldsBegun() const;
  // Called on a server thread, outside the server's lock, whenever a request begins or ends
  // being held by a stall: a test that waits on a condition of its own learns of it.
  void SetHoldObserver(std::function<void()> observer);
  // Waits until at least count requests are held by a stall; false after the limit.
  bool WaitForHeld(int count, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits until the condition on the request log holds; false after the limit.
  bool WaitForRequests(const std::function<bool(const std::vector<RequestRecord> &)> &condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // The Status body the server sends with a failure.
  static std::string StatusBody(int code, const std::string &reason, const std::string &message,
                                const std::string &name = "");

private:
  HttpReply Handle(const HttpRequest &request, Holding &holding);
  HttpReply Serve(const std::string &client, const HttpRequest &request);
  Mode ModeOf(const std::string &client) const;
  void Record(RequestRecord record);
  std::string NextVersion();

  std::string address_;
  TestPki pki_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::string, std::string> tokens_; // token -> client
  Mode mode_ = Mode::Normal;
  std::map<std::string, Mode> clientModes_;
  std::map<std::string, std::pair<int, std::string>> failNext_; // status, method
  std::map<std::string, std::string> labelsOnCreate_;
  std::map<std::pair<std::string, std::string>, nlohmann::ordered_json> leases_;
  std::uint64_t version_ = 1000;
  std::uint64_t uids_ = 0;
  std::deque<RequestRecord> log_;
  int held_ = 0;
  std::uint64_t holdsBegun_ = 0;
  std::function<void()> holdObserver_;
  std::unique_ptr<HttpsServer> server_;
};

// Gives this process, in a private mount namespace of its own, dir's content at the pod's
// service-account directory (/var/run/secrets/kubernetes.io/serviceaccount). Where that
// directory does not exist, a private tmpfs is mounted over the nearest directory that does
// (normally /run) first. Call it in a child process before it starts threads; needs root.
// False with the reason when it cannot be done.
bool MountServiceAccount(const std::string &dir, std::string &why);

} // namespace kubefake
