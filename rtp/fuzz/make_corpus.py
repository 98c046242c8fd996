#!/usr/bin/env python3
"""Writes the seed corpora of the RTP fuzz targets into corpus/<fuzzer>/.

The seeds cover the packet classes known to break RTP stacks. Files written by earlier runs
(and crash inputs added by hand, named crash-*) are left alone; seeds are rewritten.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def rtp(ssrc=0x11223344, seq=1, ts=0, pt=96, payload=b"", first=0x80, marker=False):
    return bytes([first, (0x80 if marker else 0) | pt]) + struct.pack(">HII", seq, ts, ssrc) + payload


def rtcp(ptype, count, body, padding=False, length_words=None):
    words = (4 + len(body)) // 4 - 1 if length_words is None else length_words
    return bytes([0x80 | (0x20 if padding else 0) | count, ptype]) + struct.pack(">H", words) + body


def sr(ssrc, blocks=b"", count=0):
    return rtcp(200, count, struct.pack(">IIIIII", ssrc, 0xE0000000, 0x12345678, 1000, 10, 2000) + blocks)


def rr(ssrc, blocks=b"", count=0):
    return rtcp(201, count, struct.pack(">I", ssrc) + blocks)


def block(ssrc=0x55667788):
    return struct.pack(">IBBHIIII", ssrc, 10, 0, 5, 70000, 30, 0, 0)


def sdes(ssrc, cname=b"user@host"):
    chunk = struct.pack(">I", ssrc) + bytes([1, len(cname)]) + cname + b"\0"
    chunk += b"\0" * (-len(chunk) % 4)
    return rtcp(202, 1, chunk)


def bye(ssrc, reason=b""):
    body = struct.pack(">I", ssrc)
    if reason:
        body += bytes([len(reason)]) + reason
        body += b"\0" * (-len(body) % 4)
    return rtcp(203, 1, body)


RTP_SEEDS = {
    "valid": rtp(payload=bytes(range(48)) * 6),
    "header_only": rtp(),
    "short_11": rtp()[:11],
    "empty": b"",
    "version_0": rtp(first=0x00, payload=b"abcd"),
    "version_1": rtp(first=0x40, payload=b"abcd"),
    "version_3": rtp(first=0xC0, payload=b"abcd"),
    "csrc_two": rtp(first=0x82, payload=struct.pack(">II", 1, 2) + b"pay"),
    "csrc_past_end": rtp(first=0x8F, payload=b"\0\0\0\1"),
    "extension_valid": rtp(first=0x90, payload=struct.pack(">HH", 0xBEDE, 1) + b"\1\2\3\4" + b"pay"),
    "extension_truncated": rtp(first=0x90, payload=b"\xbe\xde"),
    "extension_overflow": rtp(first=0x90, payload=struct.pack(">HH", 0xBEDE, 0xFFFF) + b"xx"),
    "padding_zero": rtp(first=0xA0, payload=b"abc\0"),
    "padding_too_long": rtp(first=0xA0, payload=b"abc\x09"),
    "padding_whole_payload": rtp(first=0xA0, payload=b"\0\0\0\4"),
    "padding_header_only": rtp(first=0xA0),
    "all_flags": rtp(first=0xB1, marker=True, payload=struct.pack(">I", 7) + struct.pack(">HH", 1, 1) + b"XXXXpl\0\2"),
}

RTCP_SEEDS = {
    "sr_sdes": sr(1, block(), 1) + sdes(1),
    "rr_bye_reason": rr(2) + bye(2, b"bye now"),
    "app": rr(3) + rtcp(204, 0, struct.pack(">I", 3) + b"name" + b"data"),
    "header_only": rr(4)[:4],
    "short_3": b"\x80\xc9\x00",
    "version_1": bytes([0x40]) + rr(5)[1:],
    "length_beyond_datagram": rtcp(201, 0, struct.pack(">I", 6), length_words=40),
    "lengths_not_adding_up": rr(7) + b"\x80\xc9",
    "padding_not_last": rtcp(201, 0, struct.pack(">I", 8) + b"\0\0\0\4", padding=True) + sdes(8),
    "padding_zero_last": rr(9) + rtcp(201, 0, struct.pack(">I", 9) + b"\0\0\0\0", padding=True),
    "padding_too_big_last": rr(9) + rtcp(201, 0, struct.pack(">I", 9) + b"\0\0\0\x40", padding=True),
    "report_count_too_big": rr(10, block(), 5),
    "sr_count_too_big": sr(11, b"", 31),
    "sdes_item_overrun": rr(12) + rtcp(202, 1, struct.pack(">I", 12) + bytes([1, 200]) + b"ab"),
    "sdes_no_terminator": rr(13) + rtcp(202, 1, struct.pack(">I", 13) + bytes([1, 2]) + b"ab"),
    "sdes_chunks_too_many": rr(14) + rtcp(202, 9, struct.pack(">I", 14) + b"\0\0\0\0"),
    "bye_reason_lies": rtcp(203, 1, struct.pack(">I", 15) + bytes([200]) + b"abc"),
    "bye_count_too_big": rtcp(203, 20, struct.pack(">I", 16)),
    "unknown_huge_length": rr(17) + rtcp(250, 0, b"\0\0\0\0", length_words=0xFFFF),
    "unknown_type_ok": rr(18) + rtcp(210, 3, b"\1\2\3\4\5\6\7\x08"),
}


def record(data, rtcp_socket=False, jump=False, drain=True, send=False, keep=False):
    flags = (1 if rtcp_socket else 0) | (2 if jump else 0) | (4 if drain else 0) | (8 if send else 0)
    flags |= 16 if keep else 0
    return bytes([flags]) + struct.pack(">H", len(data)) + data


def session(probation, *records):
    return bytes([probation]) + b"".join(records)


SSRC = 0x0BADF00D
SESSION_SEEDS = {
    "sequence_wrap": session(0, *[record(rtp(SSRC, s & 0xFFFF, s * 48, payload=b"\1" * 192)) for s in range(65533, 65540)]),
    "large_jumps": session(0, *[record(rtp(SSRC, s, 0, payload=b"\2" * 8)) for s in (10, 11, 40000, 12, 40001, 40002, 5, 6)]),
    "probation_store": session(2, *[record(rtp(SSRC, s)) for s in (100, 300, 301, 302)]),
    "probation_discard": session(1, *[record(rtp(SSRC, s)) for s in (7, 8, 9)]),
    "rtcp_then_bye": session(0, record(rtp(SSRC, 1)), record(sr(SSRC) + sdes(SSRC), True),
                             record(rr(SSRC) + bye(SSRC, b"gone"), True), record(b"", jump=True),
                             record(b"", jump=True)),
    "timeouts_and_reports": session(0, record(rtp(SSRC, 1), send=True), record(rtp(SSRC + 1, 9), jump=True),
                                    *[record(b"", jump=True, send=True) for _ in range(8)]),
    "malformed_mix": session(0, record(RTP_SEEDS["csrc_past_end"]), record(RTCP_SEEDS["bye_reason_lies"], True),
                             record(rtp(SSRC, 1)), record(RTCP_SEEDS["padding_not_last"], True)),
    "many_sources": session(0, *[record(rtp(0x1000 + i, i)) for i in range(40)], record(b"", jump=True)),
    # Never drained, every third packet kept: the queues fill up, then the storage runs out.
    "full_queues_kept_packets": session(0, *[record(rtp(SSRC + s % 2, s // 2), drain=False, keep=s % 3 == 0)
                                             for s in range(150)]),
}


def write(fuzzer, seeds):
    folder = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("rtp_header_fuzzer", RTP_SEEDS)
    write("rtcp_compound_fuzzer", RTCP_SEEDS)
    write("session_fuzzer", SESSION_SEEDS)
