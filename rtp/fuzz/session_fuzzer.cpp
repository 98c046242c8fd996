// A sequence of datagrams through a session. Input: a settings byte (probation type in its
// low bits, table size above them, the top bit follows SSRC 0x11223344), then
// records of [flags][length high][length low][bytes]; flag bit 0 = arrives on the RTCP
// socket, bit 1 = the clock jumps ten seconds first (reports and time-outs), bit 2 = drain the
// queues afterwards, bit 3 = send an RTP packet of our own, bit 4 = take the first queued
// packet and keep it past the session's end (full queues, exhausted storage).

#include "FakeTransmitter.h"

#include <rtp/RTPSession.h>

namespace {

class FuzzSession : public rtp::RTPSession {
public:
  explicit FuzzSession(rtp::test::FakeTransmitter::Wire &wire) : wire_(wire) {}
  double now = 1000.0;

protected:
  std::unique_ptr<rtp::RTPTransmitter> NewTransmitter(rtp::TransmissionProtocol) override {
    return std::make_unique<rtp::test::FakeTransmitter>(wire_);
  }
  rtp::RTPTime CurrentTime() const override { return rtp::RTPTime(now); }
  void OnRTPPacket(rtp::RTPPacket *p, const rtp::RTPTime &, const rtp::RTPAddress *) override {
    for (size_t i = 0; i < p->GetPayloadLength(); ++i) {
      sink = sink + p->GetPayloadData()[i];
    }
  }
  void OnNewSource(rtp::RTPSourceData *s) override { sink = sink + s->GetSSRC(); }
  void OnRemoveSource(rtp::RTPSourceData *s) override { sink = sink + s->SDES_GetCNAME().size(); }
  void OnBYEPacket(rtp::RTPSourceData *s) override { sink = sink + s->GetBYEReason().size(); }

private:
  rtp::test::FakeTransmitter::Wire &wire_;
  volatile uint32_t sink = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  std::vector<std::unique_ptr<rtp::RTPPacket>> kept; // outlives the session
  rtp::test::FakeTransmitter::Wire wire;
  FuzzSession session(wire);
  rtp::RTPSessionParams params;
  params.SetOwnTimestampUnit(1.0 / 48000);
  params.SetCNAME("fuzz@session");
  params.SetProbationType(static_cast<rtp::RTPSources::ProbationType>(data[0] % 3));
  // A small table fills soon: new SSRCs then evict the sources silent the longest.
  params.SetMaximumSources(1 + (data[0] >> 2) % 8);
  if ((data[0] & 0x80) != 0) {
    session.FollowSource(0x11223344);
  }
  if (session.Create(params) != 0) {
    return 0;
  }
  size_t pos = 1;
  while (size - pos >= 3) {
    const uint8_t flags = data[pos];
    const size_t length =
        std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    const uint8_t *bytes = data + pos + 3;
    pos += 3 + length;
    if ((flags & 2) != 0) {
      session.now += 10.0;
    }
    wire.incoming.push_back(std::make_unique<rtp::RTPRawPacket>(
        std::vector<uint8_t>(bytes, bytes + length),
        std::make_unique<rtp::RTPIPv4Address>(0x0a000000u | flags, 5000), rtp::RTPTime(session.now),
        (flags & 1) == 0));
    // Refusals of hostile input are expected here; the fuzzer looks for crashes and leaks.
    (void)session.Poll();
    if ((flags & 8) != 0) {
      (void)session.SendPacket(bytes, std::min<size_t>(length, 1000), 96, false, 48);
    }
    if ((flags & 16) != 0 && session.GotoFirstSourceWithData()) {
      kept.push_back(session.GetNextPacket());
    }
    if ((flags & 4) != 0) {
      session.BeginDataAccess();
      for (bool more = session.GotoFirstSourceWithData(); more;
           more = session.GotoNextSourceWithData()) {
        while (auto packet = session.GetNextPacket()) {
          session.DeletePacket(std::move(packet));
        }
      }
      session.EndDataAccess();
    }
  }
  session.BYEDestroy(rtp::RTPTime(0.0), "end", 3);
  volatile uint32_t sum = 0;
  for (const auto &packet : kept) {
    for (size_t i = 0; i < packet->GetPayloadLength(); ++i) {
      sum = sum + packet->GetPayloadData()[i];
    }
  }
  return 0;
}
