#!/usr/bin/env python3
"""Answers echo requests late (standard library only, needs root).

Usage: delayed_echo.py --delay SECONDS [--seconds S]

Reads the ICMP echo requests that reach this network namespace through a raw socket and
sends each one's echo reply (same identifier, sequence number and data) DELAY seconds
later. Run it where the kernel's own answers are off (net.ipv4.icmp_echo_ignore_all=1).
Prints "answering" once the socket is open; stops by itself after --seconds (at most
120), or on SIGTERM.
"""
import argparse
import heapq
import os
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "hostile"))
from icmpflood import checksum  # noqa: E402

MAX_SECONDS = 120.0


def reply_of(datagram):
    """The echo reply to an IPv4 datagram holding an echo request, or None."""
    if len(datagram) < 20:
        return None
    ihl = (datagram[0] & 0x0F) * 4
    msg = datagram[ihl:]
    if len(msg) < 8 or msg[0] != 8 or msg[1] != 0:
        return None
    head = struct.pack("!BBH", 0, 0, 0) + msg[4:]
    return head[:2] + struct.pack("!H", checksum(head)) + head[4:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--delay", type=float, required=True)
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()
    end = time.monotonic() + min(args.seconds, MAX_SECONDS)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    print("answering", flush=True)
    due = []  # (time, n, reply, address)
    n = 0
    while time.monotonic() < end:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, reply, addr = heapq.heappop(due)
            sock.sendto(reply, (addr, 0))
        wait = min(end - now, (due[0][0] - now) if due else 0.05, 0.05)
        ready, _, _ = select.select([sock], [], [], max(wait, 0))
        if not ready:
            continue
        datagram, (addr, _) = sock.recvfrom(65535)
        reply = reply_of(datagram)
        if reply is not None:
            n += 1
            heapq.heappush(due, (time.monotonic() + args.delay, n, reply, addr))
    print("done", flush=True)


if __name__ == "__main__":
    main()
