/*
 * Turns Lease objects into JSON and back, and maps a Lease's spec to the election record and back.
 * Decoding reads optional members through a Reader that names the failing path, and it keeps every
 * unnamed metadata and spec member in Others. Encoding writes the named members first and then
 * those members back, so that an update keeps what other writers put on the Lease. SerializeRecord
 * gives a fixed-order text of a record, which the elector can compare to notice changes.
 */
#include "lease.h"

#include <limits>

namespace kubeleader {
namespace {

using nlohmann::ordered_json;

// The -1 gives compact output without indentation, and false keeps non-ASCII characters as they
// are instead of escaping them.
std::string Dump(const ordered_json &value) {
  // Invalid UTF-8 in a name or identity is replaced rather than failing the write.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Reads an optional member: absent or null leaves the field absent.
class Reader {
public:
  // path_ is put before each member name in error texts, such as "spec." giving "decode lease:
  // spec.renewTime: expected a string".
  explicit Reader(std::string path) : path_(std::move(path)) {}

  bool Text(const ordered_json &object, const char *name, std::optional<std::string> &out) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
      return true;
    }
    if (!it->is_string()) {
      return Fail(name, "a string");
    }
    out = it->get<std::string>();
    return true;
  }
  // Accepts only JSON integers within int32; 1.0 fails because it is not an integer.
  bool Int32(const ordered_json &object, const char *name, std::optional<std::int32_t> &out) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
      return true;
    }
    if (it->is_number_integer()) {
      const auto value = it->get<std::int64_t>();
      if (value >= std::numeric_limits<std::int32_t>::min() &&
          value <= std::numeric_limits<std::int32_t>::max() &&
          !(it->is_number_unsigned() && it->get<std::uint64_t>() > 0x7fffffffu)) {
        out = static_cast<std::int32_t>(value);
        return true;
      }
    }
    return Fail(name, "a 32-bit integer");
  }
  // Only checks the type; the members are read further down.
  bool Object(const ordered_json &object, const char *name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null() || it->is_object()) {
      return true;
    }
    return Fail(name, "an object");
  }
  const std::string &error() const { return error_; }

private:
  bool Fail(const char *name, const char *expected) {
    error_ = "decode lease: " + path_ + name + ": expected " + expected;
    return false;
  }
  std::string path_;
  std::string error_;
};

} // namespace

// metadata.name is always written, even when it is empty; other empty strings and absent optionals
// are left out.
std::string EncodeLease(const lease &object) {
  ordered_json root = ordered_json::object();
  if (!object.Kind.empty()) {
    root["kind"] = object.Kind;
  }
  if (!object.APIVersion.empty()) {
    root["apiVersion"] = object.APIVersion;
  }
  ordered_json metadata = ordered_json::object();
  metadata["name"] = object.Metadata.Name;
  if (!object.Metadata.Namespace.empty()) {
    metadata["namespace"] = object.Metadata.Namespace;
  }
  if (!object.Metadata.ResourceVersion.empty()) {
    metadata["resourceVersion"] = object.Metadata.ResourceVersion;
  }
  // Entries of Others come after the named members. Decoding never puts a named member into
  // Others.
  for (const auto &[name, value] : object.Metadata.Others.items()) {
    metadata[name] = value;
  }
  root["metadata"] = std::move(metadata);
  ordered_json spec = ordered_json::object();
  const leaseSpec &s = object.Spec;
  if (s.HolderIdentity) {
    spec["holderIdentity"] = *s.HolderIdentity;
  }
  if (s.LeaseDurationSeconds) {
    spec["leaseDurationSeconds"] = *s.LeaseDurationSeconds;
  }
  if (s.AcquireTime) {
    spec["acquireTime"] = *s.AcquireTime;
  }
  if (s.RenewTime) {
    spec["renewTime"] = *s.RenewTime;
  }
  if (s.LeaseTransitions) {
    spec["leaseTransitions"] = *s.LeaseTransitions;
  }
  for (const auto &[name, value] : s.Others.items()) {
    spec[name] = value;
  }
  root["spec"] = std::move(spec);
  return Dump(root);
}

Error DecodeLease(std::string_view json, lease &object) {
  // Parsing without exceptions yields a discarded value for invalid JSON instead of throwing.
  ordered_json root = ordered_json::parse(json, nullptr, false);
  if (root.is_discarded()) {
    return Error::Other("decode lease: invalid JSON");
  }
  if (!root.is_object()) {
    return Error::Other("decode lease: expected an object");
  }
  // Decodes into a separate object, so the caller's object is left unchanged when a member fails.
  lease decoded;
  std::optional<std::string> kind, apiVersion;
  Reader top("");
  if (!top.Text(root, "kind", kind) || !top.Text(root, "apiVersion", apiVersion) ||
      !top.Object(root, "metadata") || !top.Object(root, "spec")) {
    return Error::Other(top.error());
  }
  decoded.Kind = kind.value_or("");
  decoded.APIVersion = apiVersion.value_or("");
  // A null or absent metadata leaves name, namespace and resource version empty.
  if (const auto it = root.find("metadata"); it != root.end() && it->is_object()) {
    Reader meta("metadata.");
    std::optional<std::string> name, ns, version;
    if (!meta.Text(*it, "name", name) || !meta.Text(*it, "namespace", ns) ||
        !meta.Text(*it, "resourceVersion", version)) {
      return Error::Other(meta.error());
    }
    decoded.Metadata.Name = name.value_or("");
    decoded.Metadata.Namespace = ns.value_or("");
    decoded.Metadata.ResourceVersion = version.value_or("");
    // Every other member is kept in the order it was received, so EncodeLease writes it back the
    // same way.
    for (const auto &[member, value] : it->items()) {
      if (member != "name" && member != "namespace" && member != "resourceVersion") {
        decoded.Metadata.Others[member] = value;
      }
    }
  }
  // A spec that is absent or null leaves every spec field absent, and specToRecord then reads
  // zeros and kZeroTime.
  if (const auto it = root.find("spec"); it != root.end() && it->is_object()) {
    Reader spec("spec.");
    leaseSpec &s = decoded.Spec;
    if (!spec.Text(*it, "holderIdentity", s.HolderIdentity) ||
        !spec.Int32(*it, "leaseDurationSeconds", s.LeaseDurationSeconds) ||
        !spec.Text(*it, "acquireTime", s.AcquireTime) ||
        !spec.Text(*it, "renewTime", s.RenewTime) ||
        !spec.Int32(*it, "leaseTransitions", s.LeaseTransitions)) {
      return Error::Other(spec.error());
    }
    for (const auto &[member, value] : it->items()) {
      if (member != "holderIdentity" && member != "leaseDurationSeconds" &&
          member != "acquireTime" && member != "renewTime" && member != "leaseTransitions") {
        s.Others[member] = value;
      }
    }
  }
  object = std::move(decoded);
  return {};
}

// Every field is set, so an encoded spec always carries all five members, both times included.
leaseSpec recordToSpec(const leaderElectionRecord &record) {
  leaseSpec spec;
  spec.HolderIdentity = record.HolderIdentity;
  spec.LeaseDurationSeconds = record.LeaseDurationSeconds;
  spec.AcquireTime = formatMicroTime(record.AcquireTime);
  spec.RenewTime = formatMicroTime(record.RenewTime);
  spec.LeaseTransitions = record.LeaderTransitions;
  return spec;
}

leaderElectionRecord specToRecord(const leaseSpec &spec) {
  leaderElectionRecord record;
  record.HolderIdentity = spec.HolderIdentity.value_or("");
  record.LeaseDurationSeconds = spec.LeaseDurationSeconds.value_or(0);
  // An absent time, or one that ParseRFC3339 cannot read, becomes kZeroTime instead of failing.
  const auto time = [](const std::optional<std::string> &text) {
    return text ? ParseRFC3339(*text).value_or(kZeroTime) : kZeroTime;
  };
  record.AcquireTime = time(spec.AcquireTime);
  record.RenewTime = time(spec.RenewTime);
  record.LeaderTransitions = spec.LeaseTransitions.value_or(0);
  return record;
}

// Always writes the same five keys in the same order, so two equal records give the same text and
// any changed field changes it.
std::string SerializeRecord(const leaderElectionRecord &record) {
  ordered_json json = ordered_json::object();
  json["holderIdentity"] = record.HolderIdentity;
  json["leaseDurationSeconds"] = record.LeaseDurationSeconds;
  json["acquireTime"] = formatMicroTime(record.AcquireTime);
  json["renewTime"] = formatMicroTime(record.RenewTime);
  json["leaderTransitions"] = record.LeaderTransitions;
  return Dump(json);
}

} // namespace kubeleader
