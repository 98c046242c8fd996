#pragma once

namespace rtp {

enum class TransmissionProtocol { IPv4UDPProto, IPv6UDPProto, UserDefinedProto };

// Base of a transmitter's creation parameters; each transmitter defines its own fields.
class RTPTransmissionParams {
public:
  virtual ~RTPTransmissionParams() = default;
  TransmissionProtocol GetTransmissionProtocol() const { return protocol_; }

protected:
  explicit RTPTransmissionParams(TransmissionProtocol protocol) : protocol_(protocol) {}
  RTPTransmissionParams(const RTPTransmissionParams &) = default;
  RTPTransmissionParams &operator=(const RTPTransmissionParams &) = default;

private:
  TransmissionProtocol protocol_;
};

// Base of what a transmitter tells about itself (its sockets and ports, for instance).
class RTPTransmissionInfo {
public:
  virtual ~RTPTransmissionInfo() = default;
  TransmissionProtocol GetTransmissionProtocol() const { return protocol_; }

protected:
  explicit RTPTransmissionInfo(TransmissionProtocol protocol) : protocol_(protocol) {}

private:
  TransmissionProtocol protocol_;
};

} // namespace rtp
