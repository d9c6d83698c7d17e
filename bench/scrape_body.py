#!/usr/bin/env python3
"""The cost of one /metrics body as a plain client sees it: one exporter pinging 65,536
loopback targets (127.1.0.0/16) every second, scraped over HTTP in the protobuf and the
text format, each with and without gzip. Per kind: the bytes on the wire and the wall
time of the scrape (median and fastest of RUNS); the first protobuf scrape of a
snapshot apart (it encodes the snapshot's labels). The
scrapes follow each other with a pause between, while the exporter keeps pinging, as
it would between Prometheus' scrapes. Give several exporter binaries to compare them in
one run (the same targets, one after the other). Runs in a network namespace of its own,
as root; the machine's load average is printed with each row.

  scrape_body.py EXPORTER [EXPORTER...] [--runs N] [--targets PREFIX] [--json FILE]
"""
import argparse
import os
import re
import statistics
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "exporter", "tests"))
import harness as h  # noqa: E402
from exporter_compare import PROTOBUF_ACCEPT, write_config, write_json  # noqa: E402

KINDS = [("protobuf", PROTOBUF_ACCEPT, False), ("protobuf gzip", PROTOBUF_ACCEPT, True),
         ("text", None, False), ("text gzip", None, True)]
MB = 1e6


def scrape(e, accept, gzip):
    """(seconds, bytes on the wire) of one scrape."""
    req = urllib.request.Request("http://%s/metrics" % e.address)
    if accept:
        req.add_header("Accept", accept)
    if gzip:
        req.add_header("Accept-Encoding", "gzip")
    t0 = time.time()
    with urllib.request.urlopen(req, timeout=120) as resp:
        n = len(resp.read())
    return time.time() - t0, n


def run(binary, prefix, runs, tmp, name):
    cfg = write_config(tmp, name, "    interval: 1s\n    hosts: [%s]\n" % prefix)
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, name + ".log"))
    def cycles():
        m = re.search(r"^echoround_cycles_total\{[^}]*\} (\S+)$", e.get("/metrics")[2], re.M)
        return float(m.group(1)) if m else 0
    h.wait_until("three cycles", lambda: cycles() >= 3, timeout=120)
    rows = []
    load = os.getloadavg()[0]
    first = scrape(e, PROTOBUF_ACCEPT, False)
    rows.append({"binary": binary, "kind": "protobuf, first of the snapshot", "bytes": first[1],
                 "median_s": first[0], "min_s": first[0], "load": load})
    for kind, accept, gzip in KINDS:
        got = []
        for _ in range(runs):
            time.sleep(0.3)
            got.append(scrape(e, accept, gzip))
        rows.append({"binary": binary, "kind": kind, "bytes": statistics.median(g[1] for g in got),
                     "median_s": statistics.median(g[0] for g in got), "min_s": min(g[0] for g in got),
                     "load": os.getloadavg()[0]})
    e.stop()
    return rows


def test(args):
    h.require_root()
    tmp = h.temp_dir("exporter-scrape-body-")
    h.own_namespace()
    rows = []
    for i, binary in enumerate(args.exporters):
        rows += run(os.path.abspath(binary), args.targets, args.runs, tmp, "e%d" % i)
    print("| exporter | body | bytes | scrape median / fastest | load 1m |")
    print("| --- | --- | --- | --- | --- |")
    for r in rows:
        print("| %s | %s | %.2f MB | %.3f / %.3f s | %.1f |" % (
            r["binary"], r["kind"], r["bytes"] / MB, r["median_s"], r["min_s"], r["load"]))
    write_json(args.json, rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exporters", nargs="+")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--targets", default="127.1.0.0/16")
    ap.add_argument("--json")
    args = ap.parse_args()
    h.main(lambda: test(args))


if __name__ == "__main__":
    main()
