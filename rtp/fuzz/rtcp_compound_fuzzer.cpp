// One datagram as an RTCP compound packet: validation and the dispatch of every part.

#include "RTCPCompound.h"

#include <cstdlib>
#include <vector>

namespace {

class Toucher : public rtp::impl::RTCPCompoundHandler {
public:
  void OnSenderReport(uint32_t ssrc, const rtp::impl::RTCPSenderInfo &info) override {
    sink = sink + ssrc + info.packetCount;
  }
  void OnReceiverReport(uint32_t ssrc) override { sink = sink + ssrc; }
  void OnReportBlock(uint32_t, const rtp::impl::RTCPReportBlock &b) override {
    sink = sink + b.ssrc + static_cast<uint32_t>(b.packetsLost);
  }
  void OnSDESItem(uint32_t, uint8_t, const uint8_t *data, size_t length) override {
    for (size_t i = 0; i < length; ++i) {
      sink = sink + data[i];
    }
  }
  void OnBYE(uint32_t ssrc, const uint8_t *reason, size_t length) override {
    sink = sink + ssrc;
    for (size_t i = 0; i < length; ++i) {
      sink = sink + reason[i];
    }
  }
  volatile uint32_t sink = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The bytes are copied so that AddressSanitizer sees exactly the datagram's extent.
  const std::vector<uint8_t> copy(data, data + size);
  Toucher toucher;
  const bool valid = rtp::impl::ValidateRTCPCompound(copy.data(), copy.size());
  if (rtp::impl::ParseRTCPCompound(copy.data(), copy.size(), toucher) != valid) {
    std::abort();
  }
  return 0;
}
