/*
 * Compares IPv4 address and port pairs. Each comparison first checks the other address's type, so
 * the static_cast below only ever sees an RTPIPv4Address.
 */
#include "rtp/RTPIPv4Address.h"

namespace rtp {

std::unique_ptr<RTPAddress> RTPIPv4Address::Clone() const {
  return std::make_unique<RTPIPv4Address>(*this);
}

bool RTPIPv4Address::IsSameAddress(const RTPAddress &other) const {
  if (other.GetAddressType() != IPv4Address) {
    return false;
  }
  // The type check above makes this downcast valid. Comparing two addresses of different types is
  // simply false.
  const auto &o = static_cast<const RTPIPv4Address &>(other);
  return o.ip_ == ip_ && o.port_ == port_;
}

bool RTPIPv4Address::IsFromSameHost(const RTPAddress &other) const {
  return other.GetAddressType() == IPv4Address &&
         static_cast<const RTPIPv4Address &>(other).ip_ == ip_;
}

} // namespace rtp
