#pragma once

#include <memory>

namespace rtp {

// Where a packet came from or goes to. Transmitters know which concrete type they deal in.
class RTPAddress {
public:
  enum AddressType { IPv4Address, UserDefinedAddress };

  virtual ~RTPAddress() = default;
  AddressType GetAddressType() const { return type_; }
  virtual std::unique_ptr<RTPAddress> Clone() const = 0;
  // Same host and same ports.
  virtual bool IsSameAddress(const RTPAddress &other) const = 0;
  // Same host, any port.
  virtual bool IsFromSameHost(const RTPAddress &other) const = 0;

protected:
  explicit RTPAddress(AddressType type) : type_(type) {}
  RTPAddress(const RTPAddress &) = default;
  RTPAddress &operator=(const RTPAddress &) = default;

private:
  AddressType type_;
};

} // namespace rtp
