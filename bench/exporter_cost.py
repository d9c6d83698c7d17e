#!/usr/bin/env python3
"""What echoround-exporter's targets and groups cost, measured on the running daemon.

  1. Memory: one group of 127.16.0.0/12 (1,048,574 loopback targets), 30 s interval,
     2 s timeout: resident memory at rest (between cycles, after the second cycle) per
     target, and the peak while a cycle runs; then a reload that adds a host to the
     group (a new layout, its counters carried over): the peak of the reload and the
     memory at rest after it. Goal: at most 300 bytes per target at rest.
  2. Groups: 1,000 groups of one loopback target each, with the same settings, next to
     one group of 1,000 targets, 1 s interval, over --seconds: CPU (cores), threads, loss
     and overruns. Goal: the groups cost at most twice the group, with no loss.

Each run is in a network namespace that this script makes (loopback up; 127.0.0.0/8 all
answer there) and removes again. Needs root. Prints a table of the figures.

With --settings TEXT the memory part's group takes these settings too (YAML flow
mapping entries, e.g. "histogram: group"), to tell what a target's own histograms cost.

  exporter_cost.py [--build DIR] [--seconds N] [--part memory|groups|all] [--settings TEXT]
"""
import argparse
import os
import signal
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "exporter", "tests"))
import harness as h  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
BIG = "127.16.0.0/12"
BIG_TARGETS = (1 << 20) - 2  # without the network and broadcast addresses


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def cycles(e):
    """The cycles of every group, from the head of /metrics: the per-group families come
    before the per-target ones, so the read stops there (a whole scrape of 2^20 targets
    is some 26 million lines, too many to parse here)."""
    n = 0
    with urllib.request.urlopen("http://%s/metrics" % e.address, timeout=120) as resp:
        for raw in resp:
            line = raw.decode()
            if line.startswith("echoround_cycles_total{"):
                n += float(line.rsplit(" ", 1)[1])
            elif line.startswith("# HELP echoround_requests_total"):
                break
    return n


def at_rest(e, after_cycles):
    """RSS between cycles, once |after_cycles| cycles have ended: the cycle's end is when
    the count goes up; 3 s later the window and its trimming are over."""
    h.wait_until("%d cycles" % after_cycles, lambda: cycles(e) >= after_cycles, timeout=180)
    time.sleep(3)
    return status(e.proc.pid, "VmRSS")


def memory(binary, tmp, settings):
    cfg = os.path.join(tmp, "big.yml")
    extra = ", " + settings if settings else ""
    h.write_file(cfg, "groups:\n  - {name: big, hosts: [%s], interval: 30s, timeout: 2s%s}\n" % (BIG, extra))
    empty = h.Exporter(binary, [], os.path.join(tmp, "empty.log"))
    time.sleep(1)
    base = status(empty.proc.pid, "VmRSS")
    empty.stop_cleanly()
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "big.log"))
    rest = at_rest(e, 2)
    peak = status(e.proc.pid, "VmHWM")
    h.write_file(cfg, "groups:\n  - {name: big, hosts: [%s, 127.0.0.1], interval: 30s, timeout: 2s%s}\n"
                 % (BIG, extra))
    e.signal(signal.SIGHUP)
    e.wait_for(r'msg="configuration reloaded" groups=1 targets=%d' % (BIG_TARGETS + 1), timeout=120)
    reload_peak = status(e.proc.pid, "VmHWM")
    rest_after = at_rest(e, cycles(e) + 1)
    e.stop_cleanly()
    per = lambda rss: (rss - base) / BIG_TARGETS
    print("| memory, %d targets%s | bytes |" % (BIG_TARGETS, extra))
    print("| --- | --- |")
    print("| empty exporter, resident | %.1f MB |" % (base / 1e6))
    print("| at rest after 2 cycles, resident | %.1f MB: %.0f a target |" % (rest / 1e6, per(rest)))
    print("| peak while cycles ran | %.1f MB: %.0f a target |" % (peak / 1e6, per(peak)))
    print("| peak of a reload that adds a host | %.1f MB |" % (reload_peak / 1e6))
    print("| at rest after the reload | %.1f MB: %.0f a target |" % (rest_after / 1e6, per(rest_after)))
    print("goal <= 300 bytes a target at rest: %s" % ("met" if per(rest) <= 300 else "NOT met"))


def run_groups(binary, tmp, name, yaml, seconds):
    # 1,000 targets: the whole scrape is small enough to parse.
    e = h.exporter_with_config(binary, tmp, yaml, name)
    h.wait_until("the first cycles", lambda: cycles(e) >= 1, timeout=60)
    time.sleep(3)
    s0 = h.parse_metrics(e.get("/metrics")[2])
    c0, t0 = cpu_seconds(e.proc.pid), time.time()
    most = 0
    while time.time() - t0 < seconds:
        time.sleep(1)
        most = max(most, threads(e.proc.pid))
    c1, t1 = cpu_seconds(e.proc.pid), time.time()
    s1 = h.parse_metrics(e.get("/metrics")[2])
    total = lambda s, fam: sum(v for n, l, v in s if n == fam)
    req = total(s1, "echoround_requests_total") - total(s0, "echoround_requests_total")
    rep = total(s1, "echoround_replies_total") - total(s0, "echoround_replies_total")
    row = {"name": name, "cores": (c1 - c0) / (t1 - t0), "threads": most, "requests": req,
           "loss": 1 - rep / req if req else float("nan"),
           "overruns": total(s1, "echoround_cycle_overruns_total")}
    e.stop_cleanly()
    return row


def groups(binary, tmp, seconds):
    hosts = ["127.3.%d.%d" % (i // 250, i % 250 + 1) for i in range(1000)]
    one = "groups:\n  - {name: one, interval: 1s, hosts: [%s]}\n" % ", ".join(hosts)
    many = "groups:\n" + "".join("  - {name: g%d, interval: 1s, hosts: [%s]}\n" % (i, a)
                                 for i, a in enumerate(hosts))
    rows = [run_groups(binary, tmp, "1 group of 1,000 targets", one, seconds),
            run_groups(binary, tmp, "1,000 groups of 1 target", many, seconds)]
    print("| run | cores | threads (most) | requests | loss | overruns |")
    print("| --- | --- | --- | --- | --- | --- |")
    for r in rows:
        print("| %s | %.3f | %d | %d | %.3f %% | %d |" % (r["name"], r["cores"], r["threads"],
                                                       r["requests"], r["loss"] * 100, r["overruns"]))
    a, b = rows
    ok = b["cores"] <= 2 * max(a["cores"], 0.005) and b["threads"] <= 2 * a["threads"] and b["loss"] == 0
    print("goal: the groups at most twice the group (CPU, threads), no loss: %s" % ("met" if ok else "NOT met"))


def test(args):
    h.require_root()
    binary = os.path.abspath(os.path.join(args.build, "echoround-exporter"))
    tmp = h.temp_dir("exporter-cost-")
    h.own_namespace()
    print("load average %.1f" % os.getloadavg()[0])
    if args.part in ("memory", "all"):
        memory(binary, tmp, args.settings)
    if args.part in ("groups", "all"):
        groups(binary, tmp, args.seconds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--part", default="all", choices=["memory", "groups", "all"])
    ap.add_argument("--settings", default="")
    args = ap.parse_args()
    h.main(lambda: test(args))


if __name__ == "__main__":
    main()
