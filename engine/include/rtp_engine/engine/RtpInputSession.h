#pragma once

#include "engine/RtpEngineSession.h"

#include <rtp/RTPAddress.h>
#include <rtp/RTPPacket.h>
#include <rtp/RTPSourceData.h>
#include <rtp/RTPTime.h>

namespace engine {

class RtpEngine;

// The RTP engine's receive session: hands every RTP packet to the engine's packet handler and
// tells it of sources that come and go. The hooks run inside the session's Poll, on the
// engine's packet thread.
class RtpInputSession final : public RtpEngineSession {
public:
  RtpInputSession() : RtpEngineSession(SessionRole::Receive) {}

  // The engine that contains this session; set once, right after construction.
  void SetOwner(RtpEngine *engine) noexcept { owner_ = engine; }

protected:
  void OnRTPPacket(rtp::RTPPacket *packet, const rtp::RTPTime &receiveTime,
                   const rtp::RTPAddress *senderAddress) override;
  void OnNewSource(rtp::RTPSourceData *source) override;
  void OnRemoveSource(rtp::RTPSourceData *source) override;
  void OnBYEPacket(rtp::RTPSourceData *source) override;

private:
  RtpEngine *owner_ = nullptr;
};

} // namespace engine
