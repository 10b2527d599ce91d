#!/usr/bin/env python3
"""Receives what rtp_probe sends on 127.0.0.1:PORT (RTP) and PORT+1 (RTCP) and checks it:
the three packets with payload type 33, their sizes, sequence and timestamps, and a BYE.
Prints "ready" once both sockets are bound."""
import select
import socket
import struct
import sys

EXPECTED_SIZES = [1328, 200, 13]  # payload plus the 12-byte header
PAYLOAD_TYPE = 33
TICKS_PER_PACKET = 3000
RTCP_BYE = 203
GIVE_UP_SECONDS = 180  # a first Wine start in a new prefix is slow


def rtcp_types(datagram):
    types, at = [], 0
    while at + 4 <= len(datagram):
        _, packet_type, words = struct.unpack_from("!BBH", datagram, at)
        types.append(packet_type)
        at += 4 * (words + 1)
    return types


def main():
    port = int(sys.argv[1])
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", port))
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", port + 1))
    print("ready", flush=True)

    packets, bye = [], False
    while len(packets) < len(EXPECTED_SIZES) or not bye:
        readable, _, _ = select.select([rtp, rtcp], [], [], GIVE_UP_SECONDS)
        if not readable:
            print(f"receive: gave up with {len(packets)} RTP packets, BYE {'seen' if bye else 'not seen'}")
            return 1
        for s in readable:
            datagram, source = s.recvfrom(65536)
            if s is rtp:
                packets.append((datagram, source))
            else:
                types = rtcp_types(datagram)
                print(f"rtcp from {source[0]}:{source[1]} types={types}")
                bye = bye or RTCP_BYE in types

    failures = 0
    first_seq = first_ts = ssrc = None
    for i, (datagram, source) in enumerate(packets):
        flags, marker_pt, seq, ts, this_ssrc = struct.unpack_from("!BBHII", datagram)
        pt, marker = marker_pt & 0x7F, marker_pt >> 7
        print(f"rtp from {source[0]}:{source[1]} size={len(datagram)} pt={pt} marker={marker} seq={seq} ts={ts}")
        if i == 0:
            first_seq, first_ts, ssrc = seq, ts, this_ssrc
        ok = (flags >> 6 == 2 and pt == PAYLOAD_TYPE and len(datagram) == EXPECTED_SIZES[i]
              and source[1] == 10000 and this_ssrc == ssrc
              and seq == (first_seq + i) & 0xFFFF and ts == (first_ts + i * TICKS_PER_PACKET) & 0xFFFFFFFF
              and marker == (1 if EXPECTED_SIZES[i] == 13 else 0)
              and datagram[12:] == bytes(j & 0xFF for j in range(len(datagram) - 12)))
        if not ok:
            print(f"  packet {i} is not what was sent")
            failures += 1
    print("receive: every packet as sent" if not failures else f"receive: {failures} packets not as sent")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
