#!/usr/bin/env python3
"""What slow readers of /metrics cost the exporter: N connections from M client addresses
each ask for the metrics and then read a kilobyte a second through a small receive
window, so that every body stays in progress. Per format (text, protobuf, each with and
without gzip) and per way of arriving (all at once, or one after the other over several
cycles, so that they start in different cycles): how many readers got the body (200) and
how many were refused (503), and the exporter's resident memory at the peak while they
read, above its resting memory (after a full scrape of each format, between cycles).
After each run a new scrape must succeed.

Runs in a network namespace of its own (loopback up; 127.0.0.0/8 all answer there), as
root. Prints a table.

  slow_readers.py EXPORTER [--targets PREFIX] [--interval D] [--readers N] [--clients M]
                  [--kinds text,text-gzip,protobuf,protobuf-gzip] [--modes together,staggered]
                  [--args "EXTRA FLAGS"]
"""
import argparse
import os
import re
import socket
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "exporter", "tests"))
import harness as h  # noqa: E402

PROTOBUF_ACCEPT = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3")
KINDS = {"text": (None, False), "text-gzip": (None, True),
         "protobuf": (PROTOBUF_ACCEPT, False), "protobuf-gzip": (PROTOBUF_ACCEPT, True)}
MB = 1e6
READ_WINDOW = 4096  # the readers' receive buffer


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def scrape(e, kind, limit=None):
    """(status, bytes read) of a scrape; with |limit|, the first |limit| bytes only."""
    accept, gz = KINDS[kind]
    req = urllib.request.Request("http://%s/metrics" % e.address)
    if accept:
        req.add_header("Accept", accept)
    if gz:
        req.add_header("Accept-Encoding", "gzip")
    with urllib.request.urlopen(req, timeout=300) as resp:
        return resp.status, len(resp.read(limit) if limit else resp.read())


def cycles(e):
    """The group's cycles, from the landing page: a scrape of many targets would hold a
    copy of their figures, and the readers' budget is what is measured here."""
    m = re.search(r"<tr><td>slow</td><td>\d+</td><td>[^<]*</td><td>[^<]*</td><td>(\d+)</td>", e.get("/")[2])
    return int(m.group(1)) if m else 0


class SlowReader:
    """One connection that asks for the metrics and reads them a little at a time."""

    def __init__(self, address, source, kind):
        host, port = address.rsplit(":", 1)
        accept, gz = KINDS[kind]
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READ_WINDOW)
        self.s.settimeout(120)  # the reply's headers come once its figures are read
        self.s.bind((source, 0))
        self.s.connect((host, int(port)))
        req = "GET /metrics HTTP/1.1\r\nHost: x\r\n"
        if accept:
            req += "Accept: %s\r\n" % accept
        if gz:
            req += "Accept-Encoding: gzip\r\n"
        self.s.sendall((req + "\r\n").encode())
        self.head = b""
        self.status = None
        self.closed = False
        while self.status is None:
            piece = self.s.recv(1024)
            if not piece:
                self.closed = True
                break
            self.head += piece
            m = re.match(rb"HTTP/1\.[01] (\d+) ", self.head)
            if m:
                self.status = int(m.group(1))
        self.s.settimeout(0)

    def read_some(self):
        if self.closed:
            return
        try:
            if not self.s.recv(1024):
                self.closed = True
        except BlockingIOError:
            pass
        except OSError:
            self.closed = True

    def close(self):
        self.s.close()


def settled(pid):
    """The resident memory once it stops falling: bodies that were cut end on their own
    threads, and their memory goes back a moment later."""
    time.sleep(2)
    last = rss(pid)
    deadline = time.time() + 30
    while time.time() < deadline:
        time.sleep(1)
        now = rss(pid)
        if abs(now - last) < 1e6:
            return now
        last = now
    return last


def run_kind(e, kind, mode, readers, clients, interval):
    pid = e.proc.pid
    rest = settled(pid)
    sources = ["127.0.0.%d" % (2 + i % clients) for i in range(readers)]
    got = []
    peak = rest
    pause = interval * 1.05 if mode == "staggered" else 0
    for src in sources:
        got.append(SlowReader(e.address, src, kind))
        if pause:
            end = time.time() + pause
            while time.time() < end:
                for r in got:
                    r.read_some()
                peak = max(peak, rss(pid))
                time.sleep(0.1)
    end = time.time() + 10
    while time.time() < end:
        for r in got:
            r.read_some()
        peak = max(peak, rss(pid))
        time.sleep(0.2)
    ok = sum(1 for r in got if r.status == 200)
    refused = sum(1 for r in got if r.status == 503)
    other = len(got) - ok - refused
    for r in got:
        r.close()
    settled(pid)
    status, size = scrape(e, kind, 1 << 20)
    h.check(status == 200, "a %s scrape after the readers: %s" % (kind, status))
    return {"kind": kind, "mode": mode, "ok": ok, "refused": refused, "other": other,
            "rest": rest, "peak": peak, "after": size}


def test(args):
    h.require_root()
    binary = os.path.abspath(args.exporter)
    tmp = h.temp_dir("exporter-slow-readers-")
    h.own_namespace()
    cfg = os.path.join(tmp, "slow.yml")
    interval = float(args.interval.rstrip("s"))
    h.write_file(cfg, "groups:\n  - {name: slow, hosts: [%s], interval: %s, timeout: %dms}\n"
                 % (args.targets, args.interval, min(1000, interval * 500)))
    e = h.Exporter(binary, ["--config.file=" + cfg] + args.args.split(), os.path.join(tmp, "e.log"))
    h.wait_until("two cycles", lambda: cycles(e) >= 2, timeout=600)
    kinds = args.kinds.split(",")
    # The resting state has what a first protobuf scrape makes (the labels it encodes).
    if any(k.startswith("protobuf") for k in kinds):
        scrape(e, "protobuf")
    rows = []
    for mode in args.modes.split(","):
        for kind in kinds:
            rows.append(run_kind(e, kind, mode, args.readers, args.clients, interval))
    e.stop()
    print("load average %.1f; %s, interval %s, %d readers from %d addresses" % (
        os.getloadavg()[0], args.targets, args.interval, args.readers, args.clients))
    print("| body | readers arrive | 200 / 503 / other | resting RSS | peak RSS | above rest |")
    print("| --- | --- | --- | --- | --- | --- |")
    for r in rows:
        print("| %s | %s | %d / %d / %d | %.1f MB | %.1f MB | %.1f MB |" % (
            r["kind"], r["mode"], r["ok"], r["refused"], r["other"], r["rest"] / MB,
            r["peak"] / MB, (r["peak"] - r["rest"]) / MB))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exporter")
    ap.add_argument("--targets", default="127.1.0.0/16")
    ap.add_argument("--interval", default="1s")
    ap.add_argument("--readers", type=int, default=48)
    ap.add_argument("--clients", type=int, default=6)
    ap.add_argument("--kinds", default="text,text-gzip,protobuf,protobuf-gzip")
    ap.add_argument("--modes", default="together,staggered")
    ap.add_argument("--args", default="")
    args = ap.parse_args()
    h.main(lambda: test(args))


if __name__ == "__main__":
    main()
