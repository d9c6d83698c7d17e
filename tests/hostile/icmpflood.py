#!/usr/bin/env python3
"""Floods one IPv4 host with ICMP it did not ask for (standard library only, needs root).

Usage: icmpflood.py --to ADDR --target ADDR [--stranger ADDR ...] [--seconds S]
                    [--rate PPS] [--forge-target-replies]

Sends, in a fixed rotation, through a raw socket that writes its own IPv4 headers:
  - echo replies from strangers (addresses that are not the pinged target), some with
    IPv4 options, some oversized (more than 512 bytes), some with a bad checksum;
  - truncated datagrams (1 to 7 bytes of ICMP) from strangers and from the target;
  - echo requests, oversized ones included, from strangers and from the target;
  - ICMP errors (destination unreachable, time exceeded) from both, quoting an echo
    request from ADDR to the target;
  - messages of other types from the target (timestamp request, and the type number of
    an ICMPv6 echo reply inside ICMPv4);
  - with --forge-target-replies also echo replies from the target itself with random
    identifiers and sequence numbers (plain, with options, oversized).
The rate is bounded (--rate packets a second, in batches every 10 ms), and so is the
time: it stops by itself after --seconds (at most 60), or earlier on SIGTERM. Prints
"flooding" once the first batch is out; at the end "sent N failed M", then "done" after
the whole time or "stopped" after SIGTERM.
"""
import argparse
import random
import signal
import socket
import struct
import sys
import time

BATCH_INTERVAL = 0.010
MAX_SECONDS = 60.0
OVERSIZE = 1200            # ICMP bytes of an oversized datagram, below the link MTU
DATA_SIZE = 8              # echo data like the pinger's: 8 time bytes


def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp(mtype, code, rest, good_sum=True):
    head = struct.pack("!BBH", mtype, code, 0) + rest
    s = checksum(head) if good_sum else 0xBEEF
    return head[:2] + struct.pack("!H", s) + head[4:]


def echo(mtype, size=DATA_SIZE, good_sum=True):
    ident, seq = random.getrandbits(16), random.getrandbits(16)
    data = struct.pack("!Q", time.time_ns()) + b"\x01" * max(0, size - 8)
    return icmp(mtype, 0, struct.pack("!HH", ident, seq) + data, good_sum)


def ipv4(src, dst, payload, options=b""):
    """An IPv4 datagram of protocol 1; the kernel fills in length, id and checksum."""
    ihl = 5 + len(options) // 4
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 0, 0, 0, 64, 1, 0,
                       socket.inet_aton(src), socket.inet_aton(dst))
    return head + options + payload


# 40 bytes of options (the most there is): no-operations, then end of list.
LONG_OPTIONS = b"\x01" * 39 + b"\x00"


def icmp_error(mtype, code, me, target):
    """An ICMP error quoting the IPv4 header and first 8 bytes of me's echo request."""
    quoted = ipv4(me, target, b"")
    quoted = quoted[:2] + struct.pack("!H", 20 + 16) + quoted[4:]
    quoted += struct.pack("!BBHHH", 8, 0, 0, random.getrandbits(16), random.getrandbits(16))
    return icmp(mtype, code, b"\x00\x00\x00\x00" + quoted)


def rotation(me, target, strangers, forge_target):
    """Makers of one round of the flood, each a function returning (src, datagram)."""
    s = lambda i: strangers[i % len(strangers)]
    kinds = []
    for i in range(len(strangers)):
        src = s(i)
        kinds += [
            lambda src=src: ipv4(src, me, echo(0)),
            lambda src=src: ipv4(src, me, echo(0), LONG_OPTIONS),
            lambda src=src: ipv4(src, me, echo(0, OVERSIZE)),
            lambda src=src: ipv4(src, me, echo(0, good_sum=False)),
            lambda src=src: ipv4(src, me, echo(8)),
            lambda src=src: ipv4(src, me, icmp_error(11, 0, me, target)),
        ]
    for n in range(1, 8):
        # Truncated: n bytes, starting with the echo reply type.
        kinds.append(lambda n=n: ipv4(target, me, b"\x00" * n))
        kinds.append(lambda n=n: ipv4(s(n), me, b"\x00" * n))
    kinds += [
        lambda: ipv4(target, me, echo(8)),
        lambda: ipv4(target, me, echo(8, OVERSIZE)),
        lambda: ipv4(target, me, echo(8), LONG_OPTIONS),
        lambda: ipv4(target, me, icmp_error(3, 1, me, target)),
        lambda: ipv4(target, me, icmp_error(3, 3, me, target)),
        lambda: ipv4(target, me, icmp_error(11, 0, me, target)),
        lambda: ipv4(target, me, icmp(13, 0, b"\x00" * 16)),
        lambda: ipv4(target, me, echo(129)),
    ]
    if forge_target:
        kinds += [
            lambda: ipv4(target, me, echo(0)),
            lambda: ipv4(target, me, echo(0), LONG_OPTIONS),
            lambda: ipv4(target, me, echo(0, OVERSIZE)),
        ]
    return kinds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--stranger", action="append", default=[])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--rate", type=int, default=3000)
    ap.add_argument("--forge-target-replies", action="store_true")
    args = ap.parse_args()
    strangers = args.stranger or ["192.0.2.77"]
    seconds = min(max(args.seconds, 0.0), MAX_SECONDS)
    per_batch = max(1, int(args.rate * BATCH_INTERVAL))

    kinds = rotation(args.to, args.target, strangers, args.forge_target_replies)
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    dest = (args.to, 0)
    sent = failed = 0
    k = 0
    start = time.monotonic()
    next_batch = start
    announced = False
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    while time.monotonic() - start < seconds and not stopped:
        for _ in range(per_batch):
            try:
                sock.sendto(kinds[k % len(kinds)](), dest)
                sent += 1
            except OSError:
                failed += 1     # a full queue or a neighbour not yet resolved
            k += 1
        if not announced:
            print("flooding", flush=True)
            announced = True
        next_batch += BATCH_INTERVAL
        pause = next_batch - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    print("sent %d failed %d" % (sent, failed), flush=True)
    print("stopped" if stopped else "done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
