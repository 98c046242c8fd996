/*
 * Answers a request for a poll thread with ERR_RTP_SESSION_NOPOLLTHREAD, and false with 0.
 */
#include "rtp/RTPSessionParams.h"

#include "rtp/RTPErrors.h"

namespace rtp {

int RTPSessionParams::SetUsePollThread(bool usePollThread) {
  // No setting is kept; only the returned code differs.
  return usePollThread ? ERR_RTP_SESSION_NOPOLLTHREAD : 0;
}

} // namespace rtp
