/*
 * Logs at verbose level the RTP setup the run will use. Each address and port is logged only when
 * it is nonzero, followed by the sample format, the payload types, the frames per packet when
 * given, and the engine's fixed sample rate.
 */
#include "rtpproc/RtpSummary.h"

#include "engine/SampleRate.h"
#include "plog/Log.h"
#include "rtpproc/Help.h"
#include "rtpproc/ParseAddress.h"

namespace rtpproc {

void LogRtpSummary(const ProcessorSettings &s, std::uint8_t outputPayloadType) {
  if (s.srcIp != 0) {
    LOG_CONSOLE(plog::verbose) << "Using RTP source ip   " << DottedAddress(s.srcIp);
  }
  if (s.bindIp != 0) {
    LOG_CONSOLE(plog::verbose) << "  Bind input RTP ip   " << DottedAddress(s.bindIp);
  }
  if (s.srcPort != 0) {
    LOG_CONSOLE(plog::verbose) << "Using RTP source port " << s.srcPort;
  }
  if (s.dstIp != 0) {
    LOG_CONSOLE(plog::verbose) << "Using RTP dest   ip   " << DottedAddress(s.dstIp);
  }
  if (s.outBindIp != 0) {
    LOG_CONSOLE(plog::verbose) << "  Bind output RTP ip   " << DottedAddress(s.outBindIp);
  }
  if (s.dstPort != 0) {
    LOG_CONSOLE(plog::verbose) << "Using RTP dest   port " << s.dstPort;
  }
  LOG_CONSOLE(plog::verbose) << "Using sample format " << SampleFormatName(s.sampleFormat);
  // Two payload lines appear only when the Livewire rule returned an output type that differs from
  // the input type, for example input 96 with a different Livewire output type. A returned 0 means
  // no override, and a single line is logged.
  if (outputPayloadType != 0 && outputPayloadType != s.payloadType) {
    LOG_CONSOLE(plog::verbose) << "Using input payload " << static_cast<int>(s.payloadType);
    LOG_CONSOLE(plog::verbose) << "Using output payload " << static_cast<int>(outputPayloadType);
  } else {
    LOG_CONSOLE(plog::verbose) << "Using payload " << static_cast<int>(s.payloadType);
  }
  // A frames count of 0 means no count was given and is not logged.
  if (s.framesPerPacket != 0) {
    LOG_CONSOLE(plog::verbose) << "Using send frames " << s.framesPerPacket;
  }
  LOG_CONSOLE(plog::verbose) << "Using sample rate " << engine::kSampleRate;
}

} // namespace rtpproc
