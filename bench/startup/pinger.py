#!/usr/bin/env python3
"""A fine-grained ping loop for the start-up timeline: an ICMP echo to ADDR every INTERVAL seconds
(default 0.002) from a raw socket, until the first answer or TIMEOUT seconds. Sends that fail (no
route yet) are counted, not fatal. Prints wall-clock times (seconds since the epoch):

    first_sent <t>     the first echo the kernel accepted (a route to ADDR exists)
    first_reply <t>    the first echo answered by ADDR
    sent <n> failed <n>

Needs root (raw socket); run it inside the namespace that sends (ip netns exec NS ...).

    bench/startup/pinger.py ADDR [TIMEOUT] [INTERVAL]
"""
import os
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo(ident, seq):
    payload = b"tavren-startup"
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    return struct.pack("!BBHHH", 8, 0, checksum(head + payload), ident, seq) + payload


def main():
    addr = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.002
    ident = os.getpid() & 0xFFFF
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.setblocking(False)
    end = time.time() + timeout
    seq = sent = failed = 0
    first_sent = None
    next_send = 0.0
    while time.time() < end:
        now = time.time()
        if now >= next_send:
            seq = (seq + 1) & 0xFFFF
            try:
                sock.sendto(echo(ident, seq), (addr, 0))
                sent += 1
                if first_sent is None:
                    first_sent = time.time()
            except OSError:
                failed += 1
            next_send = now + interval
        ready, _, _ = select.select([sock], [], [], max(0.0, next_send - time.time()))
        if not ready:
            continue
        try:
            pkt, src = sock.recvfrom(2048)
        except BlockingIOError:
            continue
        at = time.time()
        ihl = (pkt[0] & 0x0F) * 4
        if len(pkt) < ihl + 8 or src[0] != addr:
            continue
        typ, _, _, rid, _ = struct.unpack("!BBHHH", pkt[ihl:ihl + 8])
        if typ == 0 and rid == ident:
            print("first_sent %.6f" % first_sent)
            print("first_reply %.6f" % at)
            print("sent %d failed %d" % (sent, failed))
            return 0
    print("first_sent %s" % ("%.6f" % first_sent if first_sent else "none"))
    print("first_reply none")
    print("sent %d failed %d" % (sent, failed))
    return 1


if __name__ == "__main__":
    sys.exit(main())
