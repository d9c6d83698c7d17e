#!/usr/bin/env python3
"""Holds every round trip that cycle_bench reports against the wire: a tcpdump capture
on the loopback of a network namespace that this script makes (and removes again, also
when it fails), matched packet by packet (request and reply of a target in a cycle, by
address and sequence number). With --peer the targets are IPv6 addresses of
2001:db8:1::/64 that a peer namespace answers for, over a veth pair, and the capture is
taken on this side's end of the pair. Prints, per socket kind, how many replies were reported
more than 100 us and more than 1 ms above their wire round trip, and the largest
excess. Optionally with busy loops on every side (--busy N), to see what a loaded
machine adds.

  wire_match.py [--build DIR] [--targets N] [--cycles K] [--busy N]
                [--kinds raw,datagram] [--nobody] [--peer]

With --nobody the datagram runs are made as uid/gid 65534 without capabilities (the
namespace's ping_group_range admits that group). Needs root and tcpdump.
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def sh(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


def read_pcap(path):
    """(ts_ns, type, addr, seq) of each ICMP echo request (addr: destination) and reply
    (addr: source) in a pcap file of an Ethernet-framed (loopback) capture."""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    nano = magic == 0xA1B23C4D
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit(f"{path}: not a little-endian pcap file")
    linktype = struct.unpack_from("<I", data, 20)[0]
    skip = 14 if linktype == 1 else 16 if linktype == 113 else 0
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack_from("<IIII", data, off)
        off += 16
        pkt = data[off:off + incl]
        off += incl
        ip = pkt[skip:]
        ts = sec * 1_000_000_000 + (frac if nano else frac * 1000)
        if len(ip) >= 28 and ip[0] >> 4 == 4 and ip[9] == 1:
            icmp = ip[(ip[0] & 15) * 4:]
            if len(icmp) < 8 or icmp[0] not in (0, 8):
                continue
            addr = ip[16:20] if icmp[0] == 8 else ip[12:16]
            out.append((ts, 8 if icmp[0] == 8 else 0, socket.inet_ntop(socket.AF_INET, addr),
                        struct.unpack_from(">H", icmp, 6)[0]))
        elif len(ip) >= 48 and ip[0] >> 4 == 6 and ip[6] == 58:
            icmp = ip[40:]
            if icmp[0] not in (128, 129):
                continue
            addr = ip[24:40] if icmp[0] == 128 else ip[8:24]
            out.append((ts, 8 if icmp[0] == 128 else 0, socket.inet_ntop(socket.AF_INET6, addr),
                        struct.unpack_from(">H", icmp, 6)[0]))
    return out


def match(capture, replies_path):
    requests, answers, first_seen = {}, {}, {}
    for ts, typ, addr, seq in capture:
        if typ == 8:
            requests.setdefault((addr, seq), ts)
            first_seen.setdefault(seq, ts)
        else:
            answers.setdefault((addr, seq), ts)
    # Cycles in the order their requests appear; a cycle's requests share one sequence
    # number, which no other cycle of the run has.
    seqs = [s for s, _ in sorted(first_seen.items(), key=lambda kv: kv[1])]
    excess, unmatched = [], 0
    with open(replies_path) as f:
        for line in f:
            cycle, addr, rtt = line.split()
            cycle, rtt = int(cycle), int(rtt)
            if cycle >= len(seqs) or (addr, seqs[cycle]) not in requests or \
                    (addr, seqs[cycle]) not in answers:
                unmatched += 1
                continue
            key = (addr, seqs[cycle])
            excess.append((rtt - (answers[key] - requests[key]), addr, cycle))
    return excess, unmatched


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--targets", type=int, default=65536)
    ap.add_argument("--cycles", type=int, default=3)
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("--kinds", default="raw,datagram")
    ap.add_argument("--nobody", action="store_true")
    ap.add_argument("--peer", action="store_true")
    args = ap.parse_args()
    bench = os.path.abspath(os.path.join(args.build, "bench", "cycle_bench"))
    ns = f"ewire{os.getpid()}"
    peer = f"ewirep{os.getpid()}"
    tmp = tempfile.mkdtemp(prefix="echoround-wire-")
    os.chmod(tmp, 0o777)
    busy = []
    try:
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647")
        iface, where = "lo", []
        if args.peer:
            sh("ip", "netns", "add", peer)
            sh("ip", "-n", ns, "link", "add", "wire0", "type", "veth", "peer", "name", "wire1",
               "netns", peer)
            sh("ip", "-n", ns, "addr", "add", "2001:db8::1/64", "dev", "wire0", "nodad")
            sh("ip", "-n", peer, "addr", "add", "2001:db8::2/64", "dev", "wire1", "nodad")
            sh("ip", "-n", ns, "link", "set", "wire0", "up")
            sh("ip", "-n", peer, "link", "set", "wire1", "up")
            sh("ip", "-n", peer, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8::2")
            sh("ip", "-n", peer, "-6", "route", "add", "local", "2001:db8:1::/64", "dev", "lo")
            sh("ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "2", "2001:db8:1::1")
            iface, where = "wire0", ["-prefix6", "2001:db8:1::"]
        for _ in range(args.busy):
            busy.append(subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                         stdin=subprocess.DEVNULL))
        with open("/proc/loadavg") as f:
            print(f"load {f.read().strip()}, {args.busy} busy loops, {args.targets} targets x "
                  f"{args.cycles} cycles")
        for kind in args.kinds.split(","):
            pcap = os.path.join(tmp, f"{kind}.pcap")
            replies = os.path.join(tmp, f"{kind}.replies")
            dump = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-i", iface, "-n", "-s", "96",
                                     "-B", "262144", "--time-stamp-precision=nano", "-w", pcap,
                                     "icmp or icmp6"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
            time.sleep(1.0)  # tcpdump is listening by then
            run = ["ip", "netns", "exec", ns]
            who = "root"
            if args.nobody and kind == "datagram":
                run += ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                        "--inh-caps=-all", "--bounding-set=-all"]
                who = "uid 65534"
            r = subprocess.run(run + [bench, "-n", str(args.targets), "-cycles", str(args.cycles),
                                      "-maxrtt", "1000", "-sockets", kind, "-replies", replies] + where,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
            time.sleep(0.5)
            dump.send_signal(signal.SIGINT)
            _, dump_err = dump.communicate(timeout=30)
            dropped = [l for l in dump_err.splitlines() if "dropped" in l]
            print(f"\n== {kind} ({who}) ==")
            print(r.stdout.strip())
            if r.returncode != 0:
                print(r.stderr.strip())
                continue
            excess, unmatched = match(read_pcap(pcap), replies)
            excess.sort()
            n = len(excess)
            over100 = sum(1 for e, _, _ in excess if e > 100_000)
            over1ms = sum(1 for e, _, _ in excess if e > 1_000_000)
            print(f"capture: {'; '.join(dropped)}")
            print(f"matched {n}, not in the capture {unmatched}")
            if n:
                print(f"reported minus wire: min {excess[0][0] / 1e3:.1f} us, "
                      f"median {excess[n // 2][0] / 1e3:.1f} us, max {excess[-1][0] / 1e3:.1f} us "
                      f"({excess[-1][1]}, cycle {excess[-1][2]})")
                print(f"more than 100 us above the wire: {over100} ({100 * over100 / n:.3f} %); "
                      f"more than 1 ms: {over1ms}")
    finally:
        for b in busy:
            b.kill()
            b.wait()
        subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL)
        if args.peer:
            subprocess.run(["ip", "netns", "del", peer], stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", tmp])
    return 0


if __name__ == "__main__":
    sys.exit(main())
