/*
 * Table-driven tests for the RTP header parser, the RTCP compound validator and dispatcher, the
 * RTCP writer and the error-string table. Packets are built with the PacketBuilder helpers and
 * then broken one field at a time. A Recorder handler turns each dispatch callback into a token in
 * one log string, so a single comparison checks both which callbacks ran and their order. An empty
 * log shows that a refused compound reached no callback.
 */
#include "PacketBuilder.h"

#include "RTCPCompound.h"
#include "RTPHeaderParser.h"

#include <rtp/RTPErrors.h>

#include <gtest/gtest.h>

#include <set>

namespace rtp::test {
namespace {

using Bytes = std::vector<uint8_t>;

// One header case; when valid is false, the offsets and lengths are not checked.
struct HeaderCase {
  const char *name;
  Bytes packet;
  bool valid;
  size_t payloadOffset;
  size_t payloadLength;
};

Bytes WithFirstByte(Bytes v, uint8_t b0) {
  v[0] = b0;
  return v;
}

Bytes Append(Bytes v, const Bytes &tail) {
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

TEST(RTPHeaderParser, AcceptsWellFormedAndRejectsEveryMalformedClass) {
  // Every case derives from this header (SSRC 0x01020304, sequence 7, timestamp 99, type 96), so
  // each valid case expects those fields. The first byte carries the version in its top two bits,
  // padding as 0x20, extension as 0x10 and the CSRC count in its low four bits.
  const Bytes base = RTP(0x01020304, 7, 99, 96);
  // 0x82 declares two CSRCs, which moves the payload to 12 + 8 = 20; 0x8f declares 15, which needs
  // 60 bytes that are not there. With 0x90, a 4-byte extension header holding a word count
  // follows: a count of 1 gives offset 20, while 0xffff overruns. With 0xa0, the last byte is the
  // padding count: {5,6,0,2} leaves 4 - 2 = 2 payload bytes and a count of 4 leaves 0, while a
  // count of 0, or one larger than the payload, is refused.
  const HeaderCase cases[] = {
      {"fixed header only", base, true, 12, 0},
      {"payload", Append(base, {1, 2, 3}), true, 12, 3},
      {"11 bytes", Bytes(base.begin(), base.end() - 1), false, 0, 0},
      {"empty", {}, false, 0, 0},
      {"version 1", WithFirstByte(base, 0x40), false, 0, 0},
      {"version 3", WithFirstByte(base, 0xc0), false, 0, 0},
      {"two CSRCs present", Append(WithFirstByte(base, 0x82), {0, 0, 0, 1, 0, 0, 0, 2}), true, 20,
       0},
      {"CSRC count past the end", Append(WithFirstByte(base, 0x8f), {0, 0, 0, 1}), false, 0, 0},
      {"extension header truncated", Append(WithFirstByte(base, 0x90), {0xbe, 0xde}), false, 0, 0},
      {"extension of one word", Append(WithFirstByte(base, 0x90), {0xbe, 0xde, 0, 1, 9, 9, 9, 9}),
       true, 20, 0},
      {"extension length past the end", Append(WithFirstByte(base, 0x90), {0xbe, 0xde, 0, 2, 9, 9}),
       false, 0, 0},
      {"extension length 0xffff", Append(WithFirstByte(base, 0x90), {0xbe, 0xde, 0xff, 0xff}),
       false, 0, 0},
      {"padding of 2", Append(WithFirstByte(base, 0xa0), {5, 6, 0, 2}), true, 12, 2},
      {"padding count 0", Append(WithFirstByte(base, 0xa0), {5, 6, 0, 0}), false, 0, 0},
      {"padding longer than the payload", Append(WithFirstByte(base, 0xa0), {5, 6, 0, 5}), false, 0,
       0},
      {"padding flag, header only", WithFirstByte(base, 0xa0), false, 0, 0},
      {"padding eats the whole payload", Append(WithFirstByte(base, 0xa0), {0, 0, 0, 4}), true, 12,
       0},
  };
  for (const HeaderCase &c : cases) {
    impl::RTPHeaderView view;
    EXPECT_EQ(impl::ParseRTPHeader(c.packet.data(), c.packet.size(), view), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(view.payloadOffset, c.payloadOffset) << c.name;
      EXPECT_EQ(view.payloadLength, c.payloadLength) << c.name;
      EXPECT_EQ(view.ssrc, 0x01020304u) << c.name;
      EXPECT_EQ(view.sequenceNumber, 7) << c.name;
      EXPECT_EQ(view.payloadType, 96) << c.name;
    }
  }
}

// Each callback appends a token ending in ';'; OnSenderReport also keeps the NTP time for a
// separate check.
class Recorder : public impl::RTCPCompoundHandler {
public:
  void OnSenderReport(uint32_t ssrc, const impl::RTCPSenderInfo &info) override {
    log += "SR" + std::to_string(ssrc) + ";";
    ntp = info.ntpTime;
  }
  void OnReceiverReport(uint32_t ssrc) override { log += "RR" + std::to_string(ssrc) + ";"; }
  void OnReportBlock(uint32_t, const impl::RTCPReportBlock &b) override {
    log += "RB" + std::to_string(b.ssrc) + "/" + std::to_string(b.packetsLost) + ";";
  }
  void OnSDESItem(uint32_t ssrc, uint8_t type, const uint8_t *data, size_t length) override {
    log += "SDES" + std::to_string(ssrc) + ":" + std::to_string(type) + "=" +
           std::string(reinterpret_cast<const char *>(data), length) + ";";
  }
  // A null reason is logged as empty after the colon.
  void OnBYE(uint32_t ssrc, const uint8_t *reason, size_t length) override {
    log += "BYE" + std::to_string(ssrc) + ":" +
           (reason ? std::string(reinterpret_cast<const char *>(reason), length) : "") + ";";
  }
  std::string log;
  uint64_t ntp = 0;
};

TEST(RTCPCompound, DispatchesAValidCompoundInOrder) {
  Bytes v;
  AppendSR(v, 5);
  AppendSDES(v, 5, "me@host");
  const size_t app = v.size();
  // An APP packet with an SSRC word and a four-byte name; the expected log shows it is not
  // dispatched.
  v.insert(v.end(), {0x80, 204, 0, 0, 0, 0, 0, 5, 'n', 'a', 'm', 'e'}); // APP, skipped
  CloseRTCP(v, app);
  const size_t unknown = v.size();
  // Type 210 has no callback; this header-only packet, with length word 0, is passed over like the
  // APP packet.
  v.insert(v.end(), {0x80, 210, 0, 0});
  CloseRTCP(v, unknown);
  AppendBYE(v, 5, "done");
  Recorder r;
  ASSERT_TRUE(impl::ParseRTCPCompound(v.data(), v.size(), r));
  // The SDES end item and the padding after it produce no token; only the type-1 item shows.
  EXPECT_EQ(r.log, "SR5;SDES5:1=me@host;BYE5:done;");
  // This is the AppendSR default value, rebuilt from its two 32-bit words.
  EXPECT_EQ(r.ntp, 0x1122334455667788u);
}

TEST(RTCPCompound, ReportBlocksCarrySignedLoss) {
  // 0x81 announces one report block after reporter SSRC 9; the block is for SSRC 77.
  Bytes v{0x81, 201, 0, 0};
  Put32(v, 9);
  Put32(v, 77);
  // The cumulative loss is a signed 24-bit field, so 0xfffffe reads as -2 and not 16777214.
  v.insert(v.end(), {0, 0xff, 0xff, 0xfe}); // fraction 0, cumulative -2
  for (int i = 0; i < 4; ++i) {
    Put32(v, 0);
  }
  // Start 0 because the vector holds only this packet: 4 + 4 + 24 = 32 bytes, which is 8 words and
  // a length word of 7.
  CloseRTCP(v, 0);
  Recorder r;
  ASSERT_TRUE(impl::ParseRTCPCompound(v.data(), v.size(), r));
  EXPECT_EQ(r.log, "RR9;RB77/-2;");
}

Bytes Patched(Bytes v, size_t at, uint8_t value) {
  v[at] = value;
  return v;
}

TEST(RTCPCompound, RejectsMalformedCompoundsWhole) {
  Bytes rr;
  AppendRR(rr, 1);
  Bytes sdes;
  AppendSDES(sdes, 1, "abc"); // 4 + 4 + 2 + 3 + 1 = 14 -> 16 bytes
  Bytes good = rr;
  good.insert(good.end(), sdes.begin(), sdes.end());
  ASSERT_TRUE(impl::ValidateRTCPCompound(good.data(), good.size()));

  Bytes paddedFirst = good;
  // 0x20 sets the padding bit on the first packet of the compound.
  paddedFirst[0] |= 0x20;
  Bytes trailing = good;
  // Two bytes after the last packet are too few for another header, so the packet lengths no
  // longer add up to the datagram size.
  trailing.insert(trailing.end(), {0x80, 201});
  Bytes sdesNoEnd = rr;
  // Length 2 means 12 bytes: the SSRC, item type 1 of length 2 and 'ab', which leaves no room for
  // the zero end item.
  sdesNoEnd.insert(sdesNoEnd.end(), {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'});
  Bytes sdesOverrun = rr;
  // The same layout, but with an item length of 9 that reaches past the packet.
  sdesOverrun.insert(sdesOverrun.end(), {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'});
  // One source, then a reason length of 20 with only three bytes behind it.
  Bytes byeLies{0x81, 203, 0, 2, 0, 0, 0, 1, 20, 'x', 'y', 'z'};
  // Count 5 report blocks, but a length of 1 word that holds only the SSRC.
  Bytes rrCountTooBig{0x85, 201, 0, 1, 0, 0, 0, 1};
  // An 8-byte SR has no room for the 20 bytes of sender info.
  Bytes srTooShort{0x80, 200, 0, 1, 0, 0, 0, 1};
  // Source count 3, but only one SSRC in the body.
  Bytes byeCountTooBig{0x83, 203, 0, 1, 0, 0, 0, 1};
  // Even a type the parser skips must have a length that fits; 0xffff words cannot.
  Bytes unknownHuge{0x80, 250, 0xff, 0xff, 0, 0, 0, 0};
  Bytes lastPadded = good;
  // A padded 12-byte RR whose last byte asks for 9 bytes of padding, more than the 4 bytes behind
  // the header and SSRC.
  lastPadded.insert(lastPadded.end(), {0xa0, 201, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9});
  Bytes lastPaddedZero = lastPadded;
  lastPaddedZero.back() = 0;

  const struct {
    const char *name;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {0x80, 201, 0}},
      {"version 1", Patched(good, 0, 0x40)},
      {"length larger than the datagram", Patched(good, 3, 9)},
      {"lengths not adding up", trailing},
      {"padding on the first packet", paddedFirst},
      {"SDES without terminating zero", sdesNoEnd},
      {"SDES item overruns", sdesOverrun},
      {"BYE reason length lies", byeLies},
      {"report count larger than the body", rrCountTooBig},
      {"SR shorter than its sender info", srTooShort},
      {"BYE source count larger than the body", byeCountTooBig},
      {"unknown type with huge length", unknownHuge},
      {"padding larger than the packet", lastPadded},
      {"padding count 0", lastPaddedZero},
  };
  for (const auto &c : cases) {
    Recorder r;
    EXPECT_FALSE(impl::ParseRTCPCompound(c.packet.data(), c.packet.size(), r)) << c.name;
    // Validation comes before dispatch: even the well-formed packets ahead of the fault produce no
    // callback, so the log stays empty.
    EXPECT_EQ(r.log, "") << c.name;
  }
}

TEST(RTCPWriter, WritesWhatTheParserReadsAndStopsWhenFull) {
  uint8_t buffer[64];
  // Round-tripping the output through the parser checks the headers and length words the writer
  // produced; BeginPacket's second argument is the count field.
  impl::RTCPWriter w(buffer, sizeof buffer);
  w.BeginPacket(impl::kRR, 0);
  w.Put32(3);
  w.EndPacket();
  w.BeginPacket(impl::kSDES, 1);
  w.Put32(3);
  w.Put8(impl::kSDESCNAME);
  w.Put8(2);
  w.PutBytes(reinterpret_cast<const uint8_t *>("ab"), 2);
  w.Put8(impl::kSDESEnd);
  w.EndPacket();
  ASSERT_TRUE(w.Ok());
  Recorder r;
  ASSERT_TRUE(impl::ParseRTCPCompound(buffer, w.Size(), r));
  EXPECT_EQ(r.log, "RR3;SDES3:1=ab;");

  // Six bytes hold the 4-byte header but not the SSRC word after it, so the writer reports failure
  // and no room left.
  uint8_t small[6];
  impl::RTCPWriter tight(small, sizeof small);
  tight.BeginPacket(impl::kRR, 0);
  tight.Put32(3);
  EXPECT_FALSE(tight.Ok());
  EXPECT_EQ(tight.Room(), 0u);
}

// Each known code, 0 included, must map to its own non-empty text that does not contain the
// "Unknown" fallback.
TEST(RTPErrors, EveryCodeHasItsOwnText) {
  const int known[] = {0,
                       ERR_RTP_OUTOFMEM,
                       ERR_RTP_NOTHREADSUPPORT,
                       ERR_RTP_HASHTABLE_ELEMENTALREADYEXISTS,
                       ERR_RTP_HASHTABLE_ELEMENTNOTFOUND,
                       ERR_RTP_UDPV4TRANS_CANTGETLOCALHOSTNAME_TOOSMALL,
                       ERR_RTP_UDPV4TRANS_ALREADYCREATED,
                       ERR_RTP_UDPV4TRANS_ALREADYINIT,
                       ERR_RTP_UDPV4TRANS_ALREADYWAITING,
                       ERR_RTP_UDPV4TRANS_CANTBINDRTCPSOCKET,
                       ERR_RTP_UDPV4TRANS_CANTBINDRTPSOCKET,
                       ERR_RTP_UDPV4TRANS_CANTCREATESOCKET,
                       ERR_RTP_UDPV4TRANS_CANTSETRTCPRECEIVEBUF,
                       ERR_RTP_UDPV4TRANS_CANTSETRTCPTRANSMITBUF,
                       ERR_RTP_UDPV4TRANS_CANTSETRTPRECEIVEBUF,
                       ERR_RTP_UDPV4TRANS_CANTSETRTPTRANSMITBUF,
                       ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP,
                       ERR_RTP_UDPV4TRANS_DIFFERENTRECEIVEMODE,
                       ERR_RTP_UDPV4TRANS_ILLEGALPARAMETERS,
                       ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE,
                       ERR_RTP_UDPV4TRANS_NOLOCALIPS,
                       ERR_RTP_UDPV4TRANS_NOSUCHENTRY,
                       ERR_RTP_UDPV4TRANS_NOTAMULTICASTADDRESS,
                       ERR_RTP_UDPV4TRANS_NOTCREATED,
                       ERR_RTP_UDPV4TRANS_NOTINIT,
                       ERR_RTP_UDPV4TRANS_NOTWAITING,
                       ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN,
                       ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG,
                       ERR_RTP_SOCKET_CANTGETNAME,
                       ERR_RTP_SOCKET_NOTIPV4,
                       ERR_RTP_SOCKET_PORTNOTSET,
                       ERR_RTP_SOCKET_CANTGETTYPE,
                       ERR_RTP_SOCKET_NOTDATAGRAM,
                       ERR_RTP_AUTOPORT_CANTBIND,
                       ERR_RTP_AUTOPORT_EXHAUSTED,
                       ERR_RTP_ABORTDESC_NOTINIT,
                       ERR_RTP_POLL_FAILED,
                       ERR_RTP_ABORTDESC_ALREADYINIT,
                       ERR_RTP_ABORTDESC_CANTCREATEPIPE,
                       ERR_RTP_SESSION_ALREADYCREATED,
                       ERR_RTP_SESSION_NOTCREATED,
                       ERR_RTP_SESSION_UNSUPPORTEDPROTOCOL,
                       ERR_RTP_SESSION_NOPOLLTHREAD,
                       ERR_RTP_SESSION_BADTIMESTAMPUNIT,
                       ERR_RTP_SESSION_MAXPACKETSIZETOOSMALL,
                       ERR_RTP_SESSION_PACKETTOOLARGE,
                       ERR_RTP_SESSION_BADPAYLOADTYPE,
                       ERR_RTP_SESSION_BADARGUMENT,
                       ERR_RTP_SESSION_CNAMEFAILED,
                       ERR_RTP_SESSION_NOTRANSMITTER};
  std::set<std::string> texts;
  for (const int code : known) {
    const std::string text = RTPGetErrorString(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find("Unknown"), std::string::npos) << code << ": " << text;
    // set::insert returns false in .second when the text is already present, which flags two codes
    // sharing a text.
    EXPECT_TRUE(texts.insert(text).second) << code << " shares its text: " << text;
  }
  EXPECT_EQ(RTPGetErrorString(ERR_RTP_UDPV4TRANS_CANTBINDRTPSOCKET), "Cannot bind the RTP socket");
  // A code nobody defined is named by its number.
  EXPECT_EQ(RTPGetErrorString(-3), "Unknown error code -3");
  EXPECT_EQ(RTPGetErrorString(-250), "Unknown error code -250");
}

} // namespace
} // namespace rtp::test
