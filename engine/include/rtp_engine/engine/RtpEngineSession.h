#pragma once

#include <rtp/RTPTransmitter.h>
#include <transport/RTPUDPv4Session.h>

#include <functional>
#include <memory>

namespace engine {

// Which of the RTP engine's two sessions a transport is for.
enum class SessionRole { Receive, Send };

// Makes the transport of one of the engine's sessions; empty, the system's UDP/IPv4 one.
// Tests hand the engine transports of their own here.
using TransportFactory = std::function<std::unique_ptr<rtp::RTPTransmitter>(SessionRole)>;

// A session of the RTP engine: the system's transport, or the one the factory makes.
class RtpEngineSession : public transport::RTPUDPv4Session {
public:
  explicit RtpEngineSession(SessionRole role) : role_(role) {}

  // Set once, before the session is created.
  void SetTransportFactory(TransportFactory factory) { factory_ = std::move(factory); }

protected:
  std::unique_ptr<rtp::RTPTransmitter> NewTransmitter(rtp::TransmissionProtocol protocol) override {
    return factory_ ? factory_(role_) : transport::RTPUDPv4Session::NewTransmitter(protocol);
  }

private:
  SessionRole role_;
  TransportFactory factory_;
};

} // namespace engine
