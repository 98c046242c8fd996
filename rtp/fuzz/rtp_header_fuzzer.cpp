// One datagram as RTP: the header parser and the packet object built on it.

#include "RTPHeaderParser.h"

#include <rtp/RTPIPv4Address.h>
#include <rtp/RTPPacket.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rtp::impl::RTPHeaderView view;
  const bool valid = rtp::impl::ParseRTPHeader(data, size, view);
  // The address and receive time are fixed values; the final true marks the datagram as arriving
  // on the RTP socket.
  auto raw = std::make_unique<rtp::RTPRawPacket>(std::vector<uint8_t>(data, data + size),
                                                 std::make_unique<rtp::RTPIPv4Address>(1, 2),
                                                 rtp::RTPTime(0.0), true);
  auto packet = rtp::RTPPacket::Parse(raw);
  // The standalone header parser and RTPPacket::Parse must accept exactly the same datagrams; any
  // disagreement aborts so the fuzzer reports it.
  if ((packet != nullptr) != valid) {
    std::abort();
  }
  if (packet) {
    // Every view the packet gives must lie inside the datagram.
    const uint8_t *begin = packet->GetPacketData();
    const uint8_t *end = begin + packet->GetPacketLength();
    if (packet->GetPayloadData() < begin ||
        packet->GetPayloadData() + packet->GetPayloadLength() > end) {
      std::abort();
    }
    // Summing into a volatile keeps every read of CSRCs, extension and payload from being
    // optimised away, so sanitizers check each byte.
    volatile uint32_t sink = 0;
    for (int i = 0; i < packet->GetCSRCCount(); ++i) {
      sink = sink + packet->GetCSRC(i);
    }
    // A null extension pointer skips the loop.
    if (const uint8_t *ext = packet->GetExtensionData()) {
      for (size_t i = 0; i < packet->GetExtensionLength(); ++i) {
        sink = sink + ext[i];
      }
    }
    for (size_t i = 0; i < packet->GetPayloadLength(); ++i) {
      sink = sink + packet->GetPayloadData()[i];
    }
  }
  return 0;
}
