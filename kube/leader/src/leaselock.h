#pragma once

#include "context.h"
#include "error.h"
#include "lease.h"
#include "restconfig.h"

#include <memory>
#include <optional>
#include <string>

namespace kubeleader {

// Access to one Lease object; used by the election thread only.
class leaseLock {
public:
  leaseLock(std::unique_ptr<restConfig> cfg, std::string ns, std::string name,
            std::string identity);

  const std::string &Identity() const { return identity_; }
  // namespace/name, as log lines and errors show the Lease.
  std::string describe() const { return namespace_ + "/" + name_; }
  std::string collectionURL() const;
  std::string objectURL() const;

  // A missing Lease gives an error whose IsNotFound() is true.
  Error Get(const ContextPtr &ctx, leaderElectionRecord &record, std::string &raw);
  Error Create(const ContextPtr &ctx, const leaderElectionRecord &record);
  Error Update(const ContextPtr &ctx, const leaderElectionRecord &record);

  restConfig &config() { return *cfg_; }

private:
  std::unique_ptr<restConfig> cfg_;
  std::string namespace_;
  std::string name_;
  std::string identity_;
  std::optional<lease> cached_;
};

// Percent-encodes everything but the unreserved characters, so that a namespace or name
// cannot change the path it is put into; valid Kubernetes names come out unchanged.
std::string EscapePathSegment(const std::string &segment);

} // namespace kubeleader
