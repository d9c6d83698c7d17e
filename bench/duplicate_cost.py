#!/usr/bin/env python3
"""What counting duplicate replies per target costs.

  1. The library: cycles of 65,536 loopback targets (cycle_bench) with and without
     OnDuplicate, in paired runs, in a namespace where every reply comes once and in one
     whose packet filter sends every echo reply twice (nftables `dup`): CPU per cycle.
  2. The exporter: one group of 127.1.0.0/16 (65,534 targets), resident memory at rest
     after its third cycle, with every reply once and with every reply twice, and the
     size of a text scrape in both.

Each run is in a network namespace that this script makes (loopback up; 127.0.0.0/8 all
answer there) and removes again. Needs root and nft. Prints a table of the figures.

  duplicate_cost.py [--build DIR] [--rounds N] [--part library|exporter|all]
"""
import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "exporter", "tests"))
import harness as h  # noqa: E402
import exporter_cost  # noqa: E402  (beside this script)

TARGETS = 65536
DUPLICATE = """
table ip dups {
  chain out {
    type filter hook output priority 0;
    icmp type echo-reply dup to 127.0.0.1 device lo
  }
}
"""


def namespace(duplicates, tmp):
    ns = h.Netns()
    if duplicates:
        path = os.path.join(tmp, "dup.nft")
        h.write_file(path, DUPLICATE)
        h.sh("ip", "netns", "exec", ns.name, "nft", "-f", path)
    return ns


def cycle(build, ns, with_callback, cycles):
    argv = ns.exec_argv([os.path.join(build, "bench", "cycle_bench"), "-n", str(TARGETS), "-cycles",
                         str(cycles), "-maxrtt", "500", "-json"] + (["-duplicates"] if with_callback else []))
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    h.check(out.returncode == 0, "cycle_bench: %s" % out.stderr)
    return json.loads(out.stdout)


def library(build, tmp, rounds):
    rows = []
    for dup in (False, True):
        ns = namespace(dup, tmp)
        cycle(build, ns, False, 1)  # warm the neighbour and route caches
        runs = {False: [], True: []}
        reported = 0
        for r in range(rounds):
            for with_callback in ((False, True) if r % 2 == 0 else (True, False)):
                run = cycle(build, ns, with_callback, 5)
                runs[with_callback].append(run["cpu_ms_per_cycle"])
                if with_callback:
                    reported = run["duplicates"]
        without, with_ = statistics.median(runs[False]), statistics.median(runs[True])
        diffs = [b - a for a, b in zip(runs[False], runs[True])]
        rows.append(("every reply twice" if dup else "every reply once", without, with_,
                     statistics.mean(diffs), statistics.stdev(diffs) / len(diffs) ** 0.5, reported))
        ns.delete()
    print("library: %d loopback targets, CPU ms per cycle (medians of %d paired runs of 5 cycles)" %
          (TARGETS, rounds))
    print("| replies | without OnDuplicate | with | paired difference (mean +- its standard error) | per target | duplicates reported in a run |")
    print("| --- | --- | --- | --- | --- | --- |")
    for what, without, with_, diff, sd, dups in rows:
        print("| %s | %.2f | %.2f | %+.2f +- %.2f | %+.1f ns | %d |" % (what, without, with_, diff, sd,
                                                                      diff * 1e6 / TARGETS, dups))


class Inside:
    """Moves this process into |ns| for its scope (the exporter listens on the namespace's
    loopback), and back again."""

    def __init__(self, ns):
        self.ns = ns

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        self.ns.enter()

    def __exit__(self, *exc):
        ctypes.CDLL(None, use_errno=True).setns(self.home, 0x40000000)  # CLONE_NEWNET
        os.close(self.home)


def rss(pid):
    return exporter_cost.status(pid, "VmRSS")


def cycles(e):
    """The group's cycles, from the head of /metrics: the per-group families come before
    the per-target ones, so the read stops there."""
    with urllib.request.urlopen("http://%s/metrics" % e.address, timeout=60) as resp:
        for raw in resp:
            line = raw.decode()
            if line.startswith("echoround_cycles_total{"):
                return int(float(line.rsplit(" ", 1)[1]))
    return 0


def exporter(build, tmp, runs):
    binary = os.path.join(build, "echoround-exporter")
    rows = []
    for dup in [False, True] * runs:
        ns = namespace(dup, tmp)
        cfg = os.path.join(tmp, "exporter.yml")
        h.write_file(cfg, "groups:\n  - name: sweep\n    hosts: [127.1.0.0/16]\n    interval: 3s\n"
                          "    timeout: 500ms\n")
        with Inside(ns):
            e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "exporter.log"))
            h.wait_until("3 cycles", lambda: cycles(e) >= 3, timeout=60)
            time.sleep(1)  # at rest: between cycles, before any whole scrape
            memory = rss(e.proc.pid)
            body = e.get("/metrics")[2]
            series = body.count("\nechoround_duplicate_replies_total{")
            rows.append((dup, memory, len(body), series, rss(e.proc.pid)))
            e.stop()
        ns.delete()
    print("exporter: one group of 127.1.0.0/16, resident memory at rest after 3 cycles, then one "
          "text scrape and the resident memory after it (%d runs each, medians)" % runs)
    print("| replies | RSS at rest | text scrape bytes | duplicate series | RSS after the scrape |")
    print("| --- | --- | --- | --- | --- |")
    at_rest = {}
    for dup in (False, True):
        mine = [r for r in rows if r[0] == dup]
        at_rest[dup] = statistics.median(r[1] for r in mine)
        print("| %s | %.2f MiB | %d | %d | %.2f MiB |" % (
            "every reply twice" if dup else "every reply once", at_rest[dup] / 2**20, mine[0][2], mine[0][3],
            statistics.median(r[4] for r in mine) / 2**20))
    print("difference at rest: %+d KiB (%.1f bytes a target)" % (
        (at_rest[True] - at_rest[False]) // 1024, (at_rest[True] - at_rest[False]) / 65534))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--part", choices=("library", "exporter", "all"), default="all")
    args = ap.parse_args()
    h.require_root()
    tmp = h.temp_dir("duplicate-cost-")
    try:
        if args.part in ("library", "all"):
            library(os.path.abspath(args.build), tmp, args.rounds)
        if args.part in ("exporter", "all"):
            exporter(os.path.abspath(args.build), tmp, max(1, args.rounds // 4))
    finally:
        h._run_cleanups()


if __name__ == "__main__":
    main()
