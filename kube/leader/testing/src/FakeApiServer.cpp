/*
 * Implements the fake Lease API server behind HttpsServer: Handle runs on the server's connection
 * threads, finds the client from the bearer token, applies the common or per-client mode and any
 * pending FailNext, and otherwise passes the request to Serve. Serve parses the Lease path and
 * carries out GET, POST and PUT with the real server's validation and resourceVersion checks.
 * Leases, tokens, modes, the request log and the hold counters all live under mutex_. recorded_ is
 * notified on every logged request and every hold change, which is what WaitForRequests and
 * WaitForHeld sleep on.
 */
#include "kubefake/FakeApiServer.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace kubefake {
namespace {

using nlohmann::ordered_json;

// The request log never grows past this: Record drops the oldest entry once it is exceeded.
constexpr std::size_t kMaxLog = 100000;
// Only targets under this prefix reach the Lease handling; every other path gets a generic 404.
constexpr const char *kPrefix = "/apis/coordination.k8s.io/v1/namespaces/";

// Each random byte becomes two lowercase hex digits, so the text is twice as long as bytes
// (RandomHex(16) gives 32 characters). Throws when OpenSSL cannot supply random bytes.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : data) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// The time as the server writes micro times: six fraction digits and Z.
std::string NowMicroText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The fraction is the remainder of the microseconds since the epoch modulo one second, taken
  // from the same clock reading as the seconds.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(micros));
  return text;
}

// Whole seconds only, the form used for creationTimestamp.
std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Each %XY becomes one byte, so "a%2Fb" decodes to "a/b"; every other character, '+' included, is
// copied as it is.
bool PercentDecode(const std::string &in, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two hex digits after it: "%2" at the end or "%G1" fails the whole decode, and
    // the caller answers 404.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm), as the server's time type accepts.
bool IsTime(const std::string &text) {
  int year, month, day, hour, minute, second;
  char t;
  int used = 0;
  // %n records how many characters the seven fields used; requiring exactly 19 rejects short
  // fields such as "2024-1-05T...". The ranges are checked per field only, not against the
  // calendar.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &t, &hour,
                  &minute, &second, &used) != 7 ||
      used != 19 || t != 'T' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  std::size_t at = 19;
  // An optional fraction must have at least one digit: "...:05." is rejected.
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      ++at;
    }
    if (at == first) {
      return false;
    }
  }
  const std::string zone = text.substr(at);
  // Only the sign, the first hour digit and the colon of an offset are checked, so "+05:30"
  // passes, and so does anything else with that shape.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         std::isdigit(static_cast<unsigned char>(zone[1])) && zone[3] == ':');
}

// The checks the server makes on a Lease's spec: 422 text or empty.
std::string InvalidSpec(const ordered_json &object) {
  // A missing or null spec is valid. Otherwise the fields are checked in a fixed order, and only
  // the first failing one is reported.
  const auto spec = object.find("spec");
  if (spec == object.end() || spec->is_null()) {
    return "";
  }
  if (!spec->is_object()) {
    return "spec: Invalid value: must be an object";
  }
  if (const auto d = spec->find("leaseDurationSeconds"); d != spec->end() && !d->is_null()) {
    // Only integers above zero pass: 0, -3 and 1.5 all fail. dump() puts the rejected value into
    // the message as JSON.
    if (!d->is_number_integer() || d->get<long long>() <= 0) {
      return "spec.leaseDurationSeconds: Invalid value: " + d->dump() + ": must be greater than 0";
    }
  }
  if (const auto t = spec->find("leaseTransitions"); t != spec->end() && !t->is_null()) {
    if (!t->is_number_integer() || t->get<long long>() < 0) {
      return "spec.leaseTransitions: Invalid value: " + t->dump() +
             ": must be greater than or equal to 0";
    }
  }
  // Both times, when present and not null, must be strings that IsTime accepts.
  for (const char *member : {"acquireTime", "renewTime"}) {
    if (const auto time = spec->find(member); time != spec->end() && !time->is_null()) {
      if (!time->is_string() || !IsTime(time->get<std::string>())) {
        return std::string("spec.") + member + ": Invalid value: not an RFC 3339 time";
      }
    }
  }
  if (const auto h = spec->find("holderIdentity");
      h != spec->end() && !h->is_null() && !h->is_string()) {
    return "spec.holderIdentity: Invalid value: must be a string";
  }
  return "";
}

// kind, apiVersion, metadata, spec first, as the server writes objects.
ordered_json Normalized(const ordered_json &object) {
  // ordered_json keeps insertion order, so these four members come first in the dump. Every other
  // member follows in its original order.
  ordered_json out = ordered_json::object();
  for (const char *member : {"kind", "apiVersion", "metadata", "spec"}) {
    if (object.contains(member)) {
      out[member] = object[member];
    }
  }
  for (const auto &[member, value] : object.items()) {
    if (!out.contains(member)) {
      out[member] = value;
    }
  }
  return out;
}

// A missing or non-object metadata, or a member that is not a string, reads as empty. Callers
// therefore treat such values as absent.
std::string MetaText(const ordered_json &object, const char *member) {
  const auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) {
    return "";
  }
  const auto it = metadata->find(member);
  return it != metadata->end() && it->is_string() ? it->get<std::string>() : "";
}

} // namespace

std::string FakeApiServer::StatusBody(int code, const std::string &reason,
                                      const std::string &message, const std::string &name) {
  // This is the shape of the real server's Status. details is added only for a named object, and
  // code is appended last.
  ordered_json status = {
      {"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", ordered_json::object()},
      {"status", "Failure"}, {"message", message}, {"reason", reason}};
  if (!name.empty()) {
    status["details"] = {{"name", name}, {"group", "coordination.k8s.io"}, {"kind", "leases"}};
  }
  status["code"] = code;
  return status.dump();
}

FakeApiServer::FakeApiServer(Options options) : address_(options.address) {
  // The certificate names the main address and every extra one, so a client reaching the server by
  // any of them passes hostname verification.
  std::vector<std::string> addresses{options.address};
  addresses.insert(addresses.end(), options.extraAddresses.begin(), options.extraAddresses.end());
  pki_ = MakeTestPki(addresses);
  // "default" is registered before the server listens, so its token works from the first request.
  AddClient("default");
  server_ = std::make_unique<HttpsServer>(
      pki_.serverCertificate.get(), pki_.serverKey.get(), options.address, options.port,
      [this](const HttpRequest &request, Holding &holding) { return Handle(request, holding); });
}

// Stop joins every server thread before the members that Handle uses are destroyed.
FakeApiServer::~FakeApiServer() { server_->Stop(); }

// A linear search by name makes repeated calls return the same token. A new token ends in 32
// random hex characters.
std::string FakeApiServer::AddClient(const std::string &name) {
  const std::lock_guard lock(mutex_);
  for (const auto &[token, client] : tokens_) {
    if (client == name) {
      return token;
    }
  }
  const std::string token = "fake-token-" + name + "-" + RandomHex(16);
  tokens_[token] = name;
  return token;
}

std::string FakeApiServer::Token(const std::string &client) const {
  const std::lock_guard lock(mutex_);
  for (const auto &[token, name] : tokens_) {
    if (name == client) {
      return token;
    }
  }
  return "";
}

// Throws for an unknown client. The trailing newline imitates a mounted token file, which the
// client must trim.
void FakeApiServer::WriteServiceAccount(const std::string &dir, const std::string &client) const {
  const std::string token = Token(client);
  if (token.empty()) {
    throw std::runtime_error("no client " + client);
  }
  std::ofstream(dir + "/ca.crt", std::ios::trunc) << pki_.caPem;
  std::ofstream(dir + "/token", std::ios::trunc) << token << "\n";
}

// Wake is called after the lock is released, because each held request re-checks its mode under
// mutex_.
void FakeApiServer::SetMode(Mode mode) {
  {
    const std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  server_->Wake();
}

void FakeApiServer::SetMode(const std::string &client, Mode mode) {
  {
    const std::lock_guard lock(mutex_);
    clientModes_[client] = mode;
  }
  server_->Wake();
}

void FakeApiServer::ClearClientModes() {
  {
    const std::lock_guard lock(mutex_);
    clientModes_.clear();
  }
  server_->Wake();
}

// A client keeps one pending failure; a second call replaces the first before it is used.
void FakeApiServer::FailNext(const std::string &client, int status, const std::string &method) {
  const std::lock_guard lock(mutex_);
  failNext_[client] = {status, method};
}

void FakeApiServer::SetLabelsOnCreate(std::map<std::string, std::string> labels) {
  const std::lock_guard lock(mutex_);
  labelsOnCreate_ = std::move(labels);
}

void FakeApiServer::Stop() { server_->Stop(); }
void FakeApiServer::Start() { server_->Start(); }

// The caller must hold mutex_. A per-client mode, even Normal, overrides the common one.
Mode FakeApiServer::ModeOf(const std::string &client) const {
  const auto it = clientModes_.find(client);
  return it != clientModes_.end() ? it->second : mode_;
}

// One counter serves every Lease, so versions are unique across the server; the first is "1001".
// The caller must hold mutex_.
std::string FakeApiServer::NextVersion() { return std::to_string(++version_); }

std::optional<ordered_json> FakeApiServer::Lease(const std::string &ns,
                                                 const std::string &name) const {
  const std::lock_guard lock(mutex_);
  const auto it = leases_.find({ns, name});
  if (it == leases_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FakeApiServer::PutLease(const std::string &ns, const std::string &name, ordered_json object) {
  const std::lock_guard lock(mutex_);
  // The name and namespace always come from the arguments. The uid here is plain hex, unlike the
  // dashed form create() gives.
  ordered_json &metadata = object["metadata"];
  metadata["name"] = name;
  metadata["namespace"] = ns;
  if (!metadata.contains("uid")) {
    metadata["uid"] = RandomHex(16);
  }
  if (!metadata.contains("creationTimestamp")) {
    metadata["creationTimestamp"] = NowText();
  }
  metadata["resourceVersion"] = NextVersion();
  object["kind"] = "Lease";
  object["apiVersion"] = "coordination.k8s.io/v1";
  leases_[{ns, name}] = Normalized(object);
}

bool FakeApiServer::ModifyLease(const std::string &ns, const std::string &name,
                                const std::function<void(ordered_json &)> &change) {
  const std::lock_guard lock(mutex_);
  const auto it = leases_.find({ns, name});
  if (it == leases_.end()) {
    return false;
  }
  // change runs while mutex_ is held, so it must not call back into this server.
  change(it->second);
  it->second["metadata"]["resourceVersion"] = NextVersion();
  it->second = Normalized(it->second);
  return true;
}

void FakeApiServer::DeleteLease(const std::string &ns, const std::string &name) {
  const std::lock_guard lock(mutex_);
  leases_.erase({ns, name});
}

bool FakeApiServer::HandLease(const std::string &ns, const std::string &name,
                              const std::string &holder, int seconds) {
  // The timestamp is taken before the lock, and both times get the same value. A missing
  // leaseTransitions counts as 0, so the stored Lease gets 1.
  const std::string now = NowMicroText();
  return ModifyLease(ns, name, [&](ordered_json &lease) {
    ordered_json &spec = lease["spec"];
    const int transitions = spec.value("leaseTransitions", 0);
    spec["holderIdentity"] = holder;
    if (seconds > 0) {
      spec["leaseDurationSeconds"] = seconds;
    }
    spec["acquireTime"] = now;
    spec["renewTime"] = now;
    spec["leaseTransitions"] = transitions + 1;
  });
}

void FakeApiServer::WipeLeases() {
  const std::lock_guard lock(mutex_);
  leases_.clear();
}

std::vector<RequestRecord> FakeApiServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

bool FakeApiServer::WaitForRequests(
    const std::function<bool(const std::vector<RequestRecord> &)> &condition,
    std::chrono::seconds limit) const {
  // The condition runs under mutex_ on a fresh copy of the log each time recorded_ wakes. Calling
  // into the server from it would deadlock.
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(
      lock, limit, [&] { return condition(std::vector<RequestRecord>(log_.begin(), log_.end())); });
}

int FakeApiServer::Held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t FakeApiServer::HoldsBegun() const {
  const std::lock_guard lock(mutex_);
  return holdsBegun_;
}

void FakeApiServer::SetHoldObserver(std::function<void()> observer) {
  const std::lock_guard lock(mutex_);
  holdObserver_ = std::move(observer);
}

bool FakeApiServer::WaitForHeld(int count, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, limit, [&] { return held_ >= count; });
}

void FakeApiServer::Record(RequestRecord record) {
  // The time stamped is when the request was answered, not when it arrived.
  record.time = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mutex_);
    log_.push_back(std::move(record));
    if (log_.size() > kMaxLog) {
      log_.pop_front();
    }
  }
  // Waiters are notified after the lock is released.
  recorded_.notify_all();
}

HttpReply FakeApiServer::Handle(const HttpRequest &request, Holding &holding) {
  // status stays 0 unless an answer is written, which marks a dropped connection in the log.
  RequestRecord record{"", request.method, request.target, request.headers, request.body, 0, {}};
  std::string client;
  Mode mode = Mode::Normal;
  int failWith = 0;
  {
    const std::lock_guard lock(mutex_);
    // Only an exact "Bearer " prefix followed by a registered token identifies a client; anything
    // else leaves client empty.
    const auto authorization = request.headers.find("authorization");
    if (authorization != request.headers.end() &&
        authorization->second.compare(0, 7, "Bearer ") == 0) {
      const auto it = tokens_.find(authorization->second.substr(7));
      if (it != tokens_.end()) {
        client = it->second;
      }
    }
    mode = ModeOf(client);
    // A pending failure is used only by a known client in Normal mode, and only when its method
    // matches or none was given. Otherwise it waits for a later request.
    if (const auto it = failNext_.find(client);
        !client.empty() && it != failNext_.end() && mode == Mode::Normal &&
        (it->second.second.empty() || it->second.second == request.method)) {
      failWith = it->second.first;
      failNext_.erase(it);
    }
  }
  record.client = client;
  HttpReply reply;
  // Precedence: no client gives 401 before any mode, then Stall, Close, Fail, a pending failure,
  // and only then the real handling.
  if (client.empty()) {
    reply = {false, 401, StatusBody(401, "Unauthorized", "Unauthorized")};
  } else if (mode == Mode::Stall) {
    std::function<void()> observer;
    {
      const std::lock_guard lock(mutex_);
      ++held_;
      ++holdsBegun_;
      // The observer is copied under the lock and called outside it, so it may call back into the
      // server.
      observer = holdObserver_;
    }
    recorded_.notify_all();
    if (observer) {
      observer();
    }
    // The predicate takes mutex_ itself. No lock is held while the thread is blocked.
    const bool released = holding.WaitUntil([&] {
      const std::lock_guard lock(mutex_);
      return ModeOf(client) != Mode::Stall;
    });
    {
      const std::lock_guard lock(mutex_);
      --held_;
    }
    if (observer) {
      observer();
    }
    // A hold that ends because the client left or the server stopped is logged with status 0.
    if (!released) {
      reply.close = true;
    } else {
      // The held request is not logged itself. The retry re-reads the mode and any pending failure
      // and logs the outcome once.
      return Handle(request, holding); // as the mode now says
    }
  } else if (mode == Mode::Close) {
    reply.close = true;
  } else if (mode == Mode::Fail) {
    reply = {false, 500, StatusBody(500, "InternalError", "fake API server: failing on request")};
  } else if (failWith != 0) {
    // 409 is sent with reason Conflict; every other forced status uses InternalError.
    reply = {false, failWith,
             StatusBody(failWith, failWith == 409 ? "Conflict" : "InternalError",
                        "fake API server: failing this request")};
  } else {
    reply = Serve(client, request);
  }
  record.status = reply.close ? 0 : reply.status;
  Record(std::move(record));
  return reply;
}

HttpReply FakeApiServer::Serve(const std::string &client, const HttpRequest &request) {
  (void)client;
  // The query string plays no part in routing.
  std::string path = request.target.substr(0, request.target.find('?'));
  const std::string prefix = kPrefix;
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return {false, 404,
            StatusBody(404, "NotFound", "the server could not find the requested resource")};
  }
  path.erase(0, prefix.size());
  // {namespace}/leases or {namespace}/leases/{name}
  std::vector<std::string> parts;
  // The remaining path is split on every slash: "ns1/leases/a%2Db" gives three parts. A trailing
  // slash yields an empty last part, and that is answered 404.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  std::string ns, name;
  if (parts.size() < 2 || parts.size() > 3 || parts[1] != "leases" ||
      !PercentDecode(parts[0], ns) || ns.empty() ||
      (parts.size() == 3 && (!PercentDecode(parts[2], name) || name.empty()))) {
    return {false, 404,
            StatusBody(404, "NotFound", "the server could not find the requested resource")};
  }
  const bool item = parts.size() == 3;
  const auto notFound = [&] {
    return HttpReply{
        false, 404,
        StatusBody(404, "NotFound", "leases.coordination.k8s.io \"" + name + "\" not found", name)};
  };

  const std::lock_guard lock(mutex_);
  // GET works only on one named Lease. A GET of the collection falls through to 405.
  if (request.method == "GET" && item) {
    const auto it = leases_.find({ns, name});
    return it == leases_.end() ? notFound() : HttpReply{false, 200, it->second.dump()};
  }
  if (!((request.method == "POST" && !item) || (request.method == "PUT" && item))) {
    return {false, 405,
            StatusBody(405, "MethodNotAllowed",
                       "the server does not allow this method on the requested resource")};
  }
  // Parsing does not throw; malformed JSON comes back discarded and is answered 400.
  ordered_json object = ordered_json::parse(request.body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    return {false, 400,
            StatusBody(400, "BadRequest", "the body of the request could not be decoded")};
  }
  // kind and apiVersion may be left out, but a wrong value is a 400.
  if ((object.contains("kind") && object["kind"] != "Lease") ||
      (object.contains("apiVersion") && object["apiVersion"] != "coordination.k8s.io/v1")) {
    return {false, 400,
            StatusBody(400, "BadRequest", "the object is not a coordination.k8s.io/v1 Lease")};
  }
  if (!object.contains("metadata") || !object["metadata"].is_object()) {
    object["metadata"] = ordered_json::object();
  }
  ordered_json &metadata = object["metadata"];
  const std::string bodyName = MetaText(object, "name");
  const std::string bodyNamespace = MetaText(object, "namespace");
  // POST takes the name from the body. PUT requires the body's name to equal the name in the URL,
  // and an empty body name does not match.
  if (!item) {
    name = bodyName;
    if (name.empty()) {
      return {false, 422,
              StatusBody(422, "Invalid",
                         "Lease.coordination.k8s.io \"\" is invalid: metadata.name: Required "
                         "value: name or generateName is required")};
    }
  } else if (bodyName != name) {
    return {false, 400,
            StatusBody(400, "BadRequest",
                       "the name of the object (" + bodyName +
                           ") does not match the name on the URL (" + name + ")")};
  }
  if (!bodyNamespace.empty() && bodyNamespace != ns) {
    return {false, 400,
            StatusBody(400, "BadRequest",
                       "the namespace of the provided object does not match the namespace sent on "
                       "the request")};
  }
  if (const std::string invalid = InvalidSpec(object); !invalid.empty()) {
    return {false, 422,
            StatusBody(422, "Invalid",
                       "Lease.coordination.k8s.io \"" + name + "\" is invalid: " + invalid, name)};
  }
  const auto existing = leases_.find({ns, name});
  // Any resourceVersion or uid the writer sent is replaced. The uid has the 8-4-4-4-12 hex layout,
  // and labelsOnCreate_ overwrites writer labels that have the same key.
  const auto create = [&](int status) {
    metadata["namespace"] = ns;
    metadata.erase("resourceVersion");
    metadata["uid"] = RandomHex(4) + "-" + RandomHex(2) + "-" + RandomHex(2) + "-" + RandomHex(2) +
                      "-" + RandomHex(6);
    metadata["creationTimestamp"] = NowText();
    for (const auto &[label, value] : labelsOnCreate_) {
      metadata["labels"][label] = value;
    }
    metadata["resourceVersion"] = NextVersion();
    object["kind"] = "Lease";
    object["apiVersion"] = "coordination.k8s.io/v1";
    object = Normalized(object);
    leases_[{ns, name}] = object;
    return HttpReply{false, status, object.dump()};
  };
  if (request.method == "POST") {
    if (existing != leases_.end()) {
      return {false, 409,
              StatusBody(409, "AlreadyExists",
                         "leases.coordination.k8s.io \"" + name + "\" already exists", name)};
    }
    return create(201);
  }
  // PUT: a missing Lease is created, as the server allows for Leases.
  if (existing == leases_.end()) {
    return create(201);
  }
  // An update must carry a resourceVersion; a missing or non-string one gets 422 before any
  // conflict check.
  const std::string version = MetaText(object, "resourceVersion");
  if (version.empty()) {
    return {false, 422,
            StatusBody(422, "Invalid",
                       "Lease.coordination.k8s.io \"" + name +
                           "\" is invalid: metadata.resourceVersion: Invalid value: 0x0: must be "
                           "specified for an update",
                       name)};
  }
  ordered_json &stored = existing->second;
  const std::string storedUid = MetaText(stored, "uid");
  const std::string bodyUid = MetaText(object, "uid");
  // The uid precondition is checked before the version, so a body with another uid gets that
  // conflict message even when its version is current.
  if (!bodyUid.empty() && bodyUid != storedUid) {
    return {false, 409,
            StatusBody(409, "Conflict",
                       "Operation cannot be fulfilled on leases.coordination.k8s.io \"" + name +
                           "\": Precondition failed: UID in precondition: " + bodyUid +
                           ", UID in object meta: " + storedUid,
                       name)};
  }
  // The match must be exact: a body at "1001" against a stored "1002" gets 409, and the stored
  // Lease is left unchanged.
  if (version != MetaText(stored, "resourceVersion")) {
    return {false, 409,
            StatusBody(409, "Conflict",
                       "Operation cannot be fulfilled on leases.coordination.k8s.io \"" + name +
                           "\": the object has been modified; please apply your changes to the "
                           "latest version and try again",
                       name)};
  }
  // The writer's metadata replaces the stored one (labels and annotations it left out are
  // gone, as on the real server); what the server owns stays.
  metadata["namespace"] = ns;
  // The stored uid and creationTimestamp are restored over whatever the writer sent, and every
  // accepted update gets a fresh version.
  metadata["uid"] = storedUid;
  metadata["creationTimestamp"] = stored["metadata"]["creationTimestamp"];
  metadata["resourceVersion"] = NextVersion();
  object["kind"] = "Lease";
  object["apiVersion"] = "coordination.k8s.io/v1";
  stored = Normalized(object);
  return {false, 200, stored.dump()};
}

} // namespace kubefake
