/*
 * Reads and writes one coordination.k8s.io/v1 Lease through the restConfig's Do, addressed by an
 * escaped namespace and name under the Lease collection URL. Get and Create store the server's
 * copy of the Lease in cached_. Update rewrites only that copy's spec before sending it back, so
 * Update fails until a Get or Create has succeeded. A 404 on Get becomes NotFound and a 409 on any
 * write becomes Conflict. Every other unexpected status becomes an Other error carrying the
 * operation, the Lease and the response body.
 */
#include "leaselock.h"

namespace kubeleader {
namespace {

constexpr const char *kKind = "Lease";
constexpr const char *kAPIVersion = "coordination.k8s.io/v1";

// Builds messages such as "update lease ns/name: status 500: " followed by the response body.
Error StatusError(const char *operation, const std::string &describe, long status,
                  const std::string &body) {
  // 409: someone else wrote the Lease first (a newer resource version, or it exists already).
  return Error(status == 409 ? Error::Kind::Conflict : Error::Kind::Other,
               std::string(operation) + " lease " + describe + ": status " +
                   std::to_string(status) + ": " + body);
}

} // namespace

std::string EscapePathSegment(const std::string &segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    // Unsigned so that bytes of 0x80 and above split into two hex digits rather than shifting as
    // negative values.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Each other byte becomes three characters: "a/b" gives "a%2Fb", as 0x2F splits into 2 and
      // F.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

leaseLock::leaseLock(std::unique_ptr<restConfig> cfg, std::string ns, std::string name,
                     std::string identity)
    : cfg_(std::move(cfg)), namespace_(std::move(ns)), name_(std::move(name)),
      identity_(std::move(identity)) {}

std::string leaseLock::collectionURL() const {
  return cfg_->host() + "/apis/coordination.k8s.io/v1/namespaces/" + EscapePathSegment(namespace_) +
         "/leases";
}

std::string leaseLock::objectURL() const {
  return collectionURL() + "/" + EscapePathSegment(name_);
}

Error leaseLock::Get(const ContextPtr &ctx, leaderElectionRecord &record, std::string &raw) {
  HttpResponse response;
  if (Error error = cfg_->Do(ctx, "GET", objectURL(), std::nullopt, response); error.failed()) {
    return error;
  }
  if (response.status == 404) {
    return Error(Error::Kind::NotFound, "leases.coordination.k8s.io \"" + name_ + "\" not found");
  }
  if (response.status != 200) {
    return StatusError("get", describe(), response.status, response.body);
  }
  lease object;
  if (Error error = DecodeLease(response.body, object); error.failed()) {
    return error;
  }
  record = specToRecord(object.Spec);
  // raw is serialized from the decoded record rather than copied from the response body.
  raw = SerializeRecord(record);
  cached_ = std::move(object);
  return {};
}

Error leaseLock::Create(const ContextPtr &ctx, const leaderElectionRecord &record) {
  lease object;
  object.Kind = kKind;
  object.APIVersion = kAPIVersion;
  object.Metadata.Name = name_;
  object.Metadata.Namespace = namespace_;
  object.Spec = recordToSpec(record);
  HttpResponse response;
  if (Error error = cfg_->Do(ctx, "POST", collectionURL(), EncodeLease(object), response);
      error.failed()) {
    return error;
  }
  if (response.status != 200 && response.status != 201) {
    return StatusError("create", describe(), response.status, response.body);
  }
  lease created;
  // A body that does not decode leaves cached_ as it was, and the write itself still counts as
  // done.
  if (DecodeLease(response.body, created).ok()) {
    cached_ = std::move(created);
  }
  return {};
}

Error leaseLock::Update(const ContextPtr &ctx, const leaderElectionRecord &record) {
  if (!cached_) {
    return Error::Other("lease not initialized, call Get or Create first");
  }
  // Set again before each write so the body names the kind and version, whatever the decoded copy
  // held.
  cached_->Kind = kKind;
  cached_->APIVersion = kAPIVersion;
  // Spec members this client does not know (a newer server's) go back as they came.
  nlohmann::ordered_json others = std::move(cached_->Spec.Others);
  cached_->Spec = recordToSpec(record);
  cached_->Spec.Others = std::move(others);
  HttpResponse response;
  if (Error error = cfg_->Do(ctx, "PUT", objectURL(), EncodeLease(*cached_), response);
      error.failed()) {
    return error;
  }
  // 201: the Lease had gone (deleted, or a server that lost its data) and this write made it
  // anew, with this record in it.
  if (response.status != 200 && response.status != 201) {
    return StatusError("update", describe(), response.status, response.body);
  }
  lease updated;
  if (DecodeLease(response.body, updated).ok()) {
    // Keeping the server's reply makes the next Update start from what the server stored.
    cached_ = std::move(updated);
  }
  return {};
}

} // namespace kubeleader
