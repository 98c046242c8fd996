#pragma once

// The Lease object as sent and received, and the election's view of it.

#include "error.h"
#include "microtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kubeleader {

struct leaderElectionRecord {
  std::string HolderIdentity;
  std::int32_t LeaseDurationSeconds = 0;
  MicroTime AcquireTime = kZeroTime;
  MicroTime RenewTime = kZeroTime;
  std::int32_t LeaderTransitions = 0;

  bool operator==(const leaderElectionRecord &) const = default;
};

struct objectMeta {
  std::string Name;
  std::string Namespace;
  std::string ResourceVersion;
  // Every other member the server sent (uid, labels, annotations, owner references,
  // finalizers, ...), in its order: an update writes them back unchanged, so that it does
  // not strip what others put on the Lease.
  nlohmann::ordered_json Others = nlohmann::ordered_json::object();
};

struct leaseSpec {
  std::optional<std::string> HolderIdentity;
  std::optional<std::int32_t> LeaseDurationSeconds;
  std::optional<std::string> AcquireTime;
  std::optional<std::string> RenewTime;
  std::optional<std::int32_t> LeaseTransitions;
  // Every other member the server sent (a newer server's fields, such as strategy), in its
  // order: an update writes them back unchanged.
  nlohmann::ordered_json Others = nlohmann::ordered_json::object();
};

struct lease {
  std::string Kind;
  std::string APIVersion;
  objectMeta Metadata;
  leaseSpec Spec;
};

// Compact JSON, members in the order above, empty and absent ones left out as the tables say.
std::string EncodeLease(const lease &object);
// Top-level members not named are ignored, metadata and spec members not named are kept in
// Others; null ones count as absent; a member of the wrong type fails.
Error DecodeLease(std::string_view json, lease &object);

leaseSpec recordToSpec(const leaderElectionRecord &record);
leaderElectionRecord specToRecord(const leaseSpec &spec);
// The record's serialised form, which changes exactly when a field changes.
std::string SerializeRecord(const leaderElectionRecord &record);

} // namespace kubeleader
