#!/usr/bin/env python3
"""echoround-exporter next to prometheus-smokeping-prober, in one run, as black boxes
scraped over HTTP:

  1. one exporter, 65,536 loopback targets (127.1.0.0/16), 1 s interval, 60 s: every
     cycle within its interval, >= 99.9 % of the replies counted, >= 99 % of the round
     trips in buckets at or below 1 ms, on average <= 1 core, peak RSS <= 256 MB, a full
     /metrics scrape in <= 2 s;
  2. 1,000 and 10,000 loopback targets: CPU, loss and round-trip quantiles of both, at
     the same interval (1 s), packet size (56) and buckets (50 us doubling).

Both run in a network namespace that this script makes (loopback up; 127.0.0.0/8 all
answer there) and removes again, also on failure; each program in turn, alone, as root.
Figures come from each program's own /metrics: the differences of its request, reply
and bucket counters over the measured window, summed over the targets. CPU is the
process's user + system time over the window, RSS its peak (VmHWM). The machine's load
average is printed with each row: the machine is shared.

  3. with --prometheus SECONDS: 65,536 loopback targets every 1 s, a real Prometheus
     (Debian's 2.42) scraping every 15 s for SECONDS, once with the text format and once
     with --enable-feature=native-histograms (the protobuf format): head series,
     Prometheus' peak RSS, first and mean scrape, failed scrapes, the time of a
     fleet-wide p99 query; goals: <= 3.1 series per target, <= 1.5 GB, mean scrape
     <= 1 s, p99 query <= 2 s, no failed scrape (native);
  4. with --sweep SECONDS: 1,048,576 loopback targets (a /12) every 10 s with
     `histogram: group` and `counters: prefix/24`: every cycle within its interval,
     >= 99.9 % of the replies counted, <= 2 cores on average, gzip scrape <= 5 MB.

  exporter_compare.py [--build DIR] [--seconds N] [--sizes 1000,10000] [--no-goal1]
                      [--prometheus SECONDS] [--formats text,native] [--sweep SECONDS]
                      [--json FILE]
"""
import argparse
import json
import os
import re
import shutil
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "exporter", "tests"))
import harness as h  # noqa: E402

SMOKEPING = "prometheus-smokeping-prober"
WARMUP_S = 5
STARTUP_LIMIT_S = 180
SCRAPE_EVERY_S = 15  # a usual Prometheus scrape interval
CLK_TCK = os.sysconf("SC_CLK_TCK")
MB = 1e6


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
    return int(m.group(1)) * 1024


def fetch(address, gzip_ok=True):
    """(seconds, body bytes on the wire, text) of one full scrape."""
    req = urllib.request.Request("http://%s/metrics" % address)
    if gzip_ok:
        req.add_header("Accept-Encoding", "gzip")
    start = time.time()
    with urllib.request.urlopen(req, timeout=60) as resp:
        body = resp.read()
        took = time.time() - start
        if resp.headers.get("Content-Encoding") == "gzip":
            import gzip
            text = gzip.decompress(body).decode()
        else:
            text = body.decode()
    return took, len(body), text


def totals(text, prefix):
    """Sums over the targets: requests, replies and cumulative buckets by bound."""
    req = rep = 0.0
    buckets = {}
    for line in text.splitlines():
        if not line.startswith(prefix):
            continue
        name, _, val = line.rpartition(" ")
        v = float(val)
        if name.startswith(prefix + "requests_total"):
            req += v
        elif name.startswith(prefix + "replies_total"):
            rep += v
        elif "_bucket{" in name:
            le = re.search(r'le="([^"]+)"', name).group(1)
            buckets[le] = buckets.get(le, 0) + v
    return req, rep, buckets


def quantile(q, bounds):
    """histogram_quantile over [(upper bound, cumulative count)] sorted by bound."""
    total = bounds[-1][1]
    if total <= 0:
        return float("nan")
    rank = q * total
    lower, below = 0.0, 0.0
    for upper, count in bounds:
        if count >= rank:
            if upper == float("inf"):
                return lower
            return lower + (upper - lower) * (rank - below) / max(count - below, 1e-12)
        lower, below = upper, count
    return lower


def measure(name, argv, address_of, prefix, seconds, tmp, scrape_test=False):
    log = os.path.join(tmp, "%s.log" % name)
    load_before = os.getloadavg()[0]
    p = h.Process(argv, log)
    address = address_of(p)
    started = time.time()
    while True:
        try:
            fetch(address)
            break
        except OSError:
            if time.time() - started > STARTUP_LIMIT_S:
                # The prober starts one pinger per target before it serves anything.
                row = {"name": name, "error": "no /metrics after %d s (%d \"Starting prober\" lines, "
                       "%.1f cores busy meanwhile)" % (STARTUP_LIMIT_S, p.text().count("Starting prober"),
                                                      cpu_seconds(p.proc.pid) / (time.time() - started)),
                       "rss": peak_rss(p.proc.pid), "load": (load_before, os.getloadavg()[0])}
                p.stop()
                return row
            time.sleep(0.5)
    startup = time.time() - started
    time.sleep(WARMUP_S)
    _, _, first = fetch(address)
    cpu0, t0 = cpu_seconds(p.proc.pid), time.time()
    scrapes = []
    while time.time() - t0 < seconds:
        time.sleep(min(SCRAPE_EVERY_S, max(0.1, seconds - (time.time() - t0))))
        if scrape_test:
            scrapes.append(fetch(address))
    cpu1, t1 = cpu_seconds(p.proc.pid), time.time()
    _, _, last = fetch(address)
    rss = peak_rss(p.proc.pid)
    load_after = os.getloadavg()[0]
    r0, p0, b0 = totals(first, prefix)
    r1, p1, b1 = totals(last, prefix)
    if prefix != "echoround_":
        # The prober counts replies only as observations of its histogram.
        p0, p1 = b0.get("+Inf", 0), b1.get("+Inf", 0)
    bounds = sorted(((float(le.replace("+Inf", "inf")), b1[le] - b0.get(le, 0)) for le in b1))
    count = bounds[-1][1] if bounds else 0
    at_1ms = max((c for b, c in bounds if b <= 0.001), default=0)
    row = {
        "name": name, "seconds": round(t1 - t0, 1), "requests": r1 - r0, "replies": p1 - p0,
        "loss": 1 - (p1 - p0) / (r1 - r0) if r1 > r0 else float("nan"),
        "p50": quantile(0.5, bounds), "p90": quantile(0.9, bounds), "p99": quantile(0.99, bounds),
        "share_le_1ms": at_1ms / count if count else float("nan"),
        "cores": (cpu1 - cpu0) / (t1 - t0), "rss": rss, "load": (load_before, load_after),
        "startup_s": startup,
    }
    if prefix == "echoround_":
        samples = h.parse_metrics(last)
        first_samples = h.parse_metrics(first)
        row["cycles"] = sum(v for n, l, v in samples if n == "echoround_cycles_total") - \
            sum(v for n, l, v in first_samples if n == "echoround_cycles_total")
        row["overruns"] = sum(v for n, l, v in samples if n == "echoround_cycle_overruns_total")
        row["cycle_s"] = max(v for n, l, v in samples if n == "echoround_cycle_duration_seconds")
        row["send_s"] = max(v for n, l, v in samples if n == "echoround_send_duration_seconds")
    if scrapes:
        plain = fetch(address, gzip_ok=False)
        row["scrape_gzip_s"] = max(s[0] for s in scrapes)
        row["scrape_gzip_bytes"] = scrapes[-1][1]
        row["scrape_plain_s"] = plain[0]
        row["scrape_plain_bytes"] = plain[1]
        row["scrape_lines"] = plain[2].count("\n")
    p.stop()
    return row


def exporter_run(binary, hosts, seconds, tmp, name, scrape_test=False):
    cfg = os.path.join(tmp, name + ".yml")
    with open(cfg, "w") as f:
        f.write("groups:\n  - name: bench\n    interval: 1s\n    size: 56\n    hosts:\n")
        for host in hosts:
            f.write("      - %s\n" % host)
    argv = [binary, "--config.file=" + cfg, "--web.listen-address=127.0.0.1:0"]
    return measure(name, argv, lambda p: p.wait_for(r"msg=listening address=(\S+)").group(1),
                   "echoround_", seconds, tmp, scrape_test)


def smokeping_run(hosts, seconds, tmp, name):
    address = "127.0.0.1:%d" % h.free_port()
    argv = [SMOKEPING, "--privileged", "--ping.interval=1s", "--ping.size=56",
            "--web.listen-address=" + address] + hosts
    return measure(name, argv, lambda p: address, "smokeping_", seconds, tmp)


PROTOBUF_ACCEPT = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3")


def scrape_bytes(address, accept=None):
    """(seconds, gzip bytes) of one full scrape in the format |accept| asks for."""
    req = urllib.request.Request("http://%s/metrics" % address, headers={"Accept-Encoding": "gzip"})
    if accept:
        req.add_header("Accept", accept)
    start = time.time()
    with urllib.request.urlopen(req, timeout=120) as resp:
        n = len(resp.read())
    return time.time() - start, n


def write_config(tmp, name, group):
    cfg = os.path.join(tmp, name + ".yml")
    with open(cfg, "w") as f:
        f.write("groups:\n  - name: bench\n" + group)
    return cfg


def prometheus_run(binary, tmp, name, seconds, native):
    """A Prometheus scraping 65,536 loopback targets every 15 s for |seconds|."""
    cfg = write_config(tmp, name, "    interval: 1s\n    hosts: [127.1.0.0/16]\n")
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, name + "-exporter.log"))
    load_before = os.getloadavg()[0]
    args = ["--enable-feature=native-histograms"] if native else []
    prom, p = h.prometheus(tmp, name, [e.address], args, rules=False, interval="15s")
    started = time.time()
    time.sleep(seconds)
    window = "[%ds]" % (int(time.time() - started) + 30)
    # Prometheus' own figures, from its /metrics (it does not scrape itself here).
    with urllib.request.urlopen("http://%s/metrics" % prom, timeout=60) as resp:
        own = h.parse_metrics(resp.read().decode())
    head = h.value(own, "prometheus_tsdb_head_series")
    durations = [float(v) for _, v in h.prom_query(
        prom, 'scrape_duration_seconds{job="echoround"}' + window, timeout=60)[0]["values"]]
    ups = [float(v) for _, v in h.prom_query(prom, 'up{job="echoround"}' + window, timeout=60)[0]["values"]]
    expr = ("histogram_quantile(0.99, sum(rate(echoround_rtt_seconds[1m])))" if native else
            "histogram_quantile(0.99, sum by (le) (rate(echoround_rtt_seconds_bucket[1m])))")
    q0 = time.time()
    p99 = h.prom_query(prom, expr, timeout=300)
    query_s = time.time() - q0
    row = {"name": name, "native": native, "seconds": seconds, "head_series": head,
           "prometheus_rss": peak_rss(p.proc.pid), "scrapes": len(durations),
           "first_scrape_s": durations[0], "mean_scrape_s": sum(durations) / len(durations),
           "failed_scrapes": sum(1 for u in ups if u == 0), "p99_query_s": query_s,
           "p99": float(p99[0]["value"][1]) if p99 else float("nan"),
           "text_gzip": scrape_bytes(e.address), "protobuf_gzip": scrape_bytes(e.address, PROTOBUF_ACCEPT),
           "load": (load_before, os.getloadavg()[0])}
    p.stop()
    e.stop()
    return row


def print_prometheus_rows(rows):
    print()
    print("| setup | head series | per target | Prometheus peak RSS | first / mean scrape | failed scrapes | fleet-wide p99 query | scrape gzip text / protobuf | load 1m before/after |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for r in rows:
        print("| %s, 15 s, %d s | %.0f | %.2f | %.2f GB | %.1f / %.2f s (%d) | %d | %.2f s | %.1f / %.1f MB | %.0f / %.0f |" % (
            "native histograms (protobuf)" if r["native"] else "text format", r["seconds"], r["head_series"],
            r["head_series"] / 65534, r["prometheus_rss"] / 1e9, r["first_scrape_s"], r["mean_scrape_s"],
            r["scrapes"], r["failed_scrapes"], r["p99_query_s"], r["text_gzip"][1] / MB,
            r["protobuf_gzip"][1] / MB, r["load"][0], r["load"][1]))


def sweep_run(binary, tmp, seconds):
    """A /12 every 10 s with a group histogram and counters per /24."""
    cfg = write_config(tmp, "sweep", "    interval: 10s\n    hosts: [127.16.0.0/12]\n"
                       "    histogram: group\n    counters: prefix/24\n")
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "sweep.log"))
    cycles = lambda s: sum(v for n, l, v in s if n == "echoround_cycles_total")
    h.wait_until("the sweep's first cycle", lambda: cycles(h.parse_metrics(e.get("/metrics")[2])) >= 1,
                 timeout=120)
    first = h.parse_metrics(e.get("/metrics")[2])
    cpu0, t0 = cpu_seconds(e.proc.pid), time.time()
    time.sleep(seconds)
    cpu1, t1 = cpu_seconds(e.proc.pid), time.time()
    last = h.parse_metrics(e.get("/metrics")[2])
    total = lambda s, name: sum(v for n, l, v in s if n == name)
    req = total(last, "echoround_requests_total") - total(first, "echoround_requests_total")
    rep = total(last, "echoround_replies_total") - total(first, "echoround_replies_total")
    row = {"cycles": cycles(last) - cycles(first), "overruns": total(last, "echoround_cycle_overruns_total"),
           "cycle_s": total(last, "echoround_cycle_duration_seconds"), "requests": req, "replies": rep,
           "cores": (cpu1 - cpu0) / (t1 - t0), "rss": peak_rss(e.proc.pid),
           "series": sum(1 for _ in last), "text_gzip": scrape_bytes(e.address),
           "protobuf_gzip": scrape_bytes(e.address, PROTOBUF_ACCEPT)}
    e.stop()
    print()
    print("| goal: a /12 every 10 s, histogram: group, counters: prefix/24 | measured | met |")
    print("| --- | --- | --- |")
    for what, got, ok in [
            ("every cycle within its interval", "%d cycles, %d overran; last %.2f s" % (
                row["cycles"], row["overruns"], row["cycle_s"]), row["overruns"] == 0),
            (">= 99.9 % of the replies counted", "%.3f %%" % (100 * rep / req if req else 0),
             req > 0 and rep / req >= 0.999),
            ("<= 2 cores on average", "%.2f" % row["cores"], row["cores"] <= 2),
            ("gzip scrape <= 5 MB", "text %.2f MB in %.2f s, protobuf %.2f MB; %d series, peak RSS %.0f MB" % (
                row["text_gzip"][1] / MB, row["text_gzip"][0], row["protobuf_gzip"][1] / MB, row["series"],
                row["rss"] / MB), row["text_gzip"][1] <= 5 * MB)]:
        print("| %s | %s | %s |" % (what, got, "yes" if ok else "NO"))
    return row


def loopback(n):
    return ["127.1.%d.%d" % (i // 256, i % 256) for i in range(n)]


def us(v):
    return "-" if v != v else "%.0f" % (v * 1e6)


def print_rows(rows):
    print()
    print("| program | targets | window | loss | RTT p50 / p90 / p99 (us) | RTT <= 1 ms | CPU (cores) | peak RSS | load 1m before/after |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for r in rows:
        if "error" in r:
            print("| %s | %s | %s | | | | | %.1f MiB | %.1f / %.1f |" % (
                r["name"].split("-")[0], r["targets"], r["error"], r["rss"] / 2**20, r["load"][0],
                r["load"][1]))
            continue
        print("| %s | %s | %.0f s | %.3f %% | %s / %s / %s | %.2f %% | %.3f | %.1f MiB | %.1f / %.1f |" % (
            r["name"].split("-")[0], r["targets"], r["seconds"], r["loss"] * 100, us(r["p50"]),
            us(r["p90"]), us(r["p99"]), r["share_le_1ms"] * 100, r["cores"], r["rss"] / 2**20,
            r["load"][0], r["load"][1]))


def test(args):
    h.require_root()
    binary = os.path.abspath(os.path.join(args.build, "echoround-exporter"))
    h.check(os.path.exists(binary), "build the exporter first: " + binary)
    tmp = h.temp_dir("exporter-bench-")
    h.own_namespace()
    rows = []
    sizes = [int(s) for s in args.sizes.split(",") if s]
    for n in sizes:
        r = exporter_run(binary, loopback(n), args.seconds, tmp, "echoround-exporter-%d" % n)
        r["targets"] = n
        rows.append(r)
        print_rows(rows[-1:])
        if shutil.which(SMOKEPING):
            r = smokeping_run(loopback(n), args.seconds, tmp, "smokeping_prober-%d" % n)
            r["targets"] = n
            rows.append(r)
            print_rows(rows[-1:])
        else:
            print("(%s not installed: scripts/deps.sh bench)" % SMOKEPING)
    goal = None
    if not args.no_goal1:
        goal = exporter_run(binary, ["127.1.0.0/16"], 60, tmp, "echoround-exporter-65536",
                            scrape_test=True)
        goal["targets"] = 65534  # the /16 without its network and broadcast addresses
        rows.append(goal)
    print_rows(rows)
    if goal:
        print()
        checks = [
            ("every cycle within its interval", "%d cycles, %d overran; last cycle %.3f s, send step %.3f s"
             % (goal["cycles"], goal["overruns"], goal["cycle_s"], goal["send_s"]), goal["overruns"] == 0),
            (">= 99.9 % of the replies counted", "%.3f %%" % (100 - goal["loss"] * 100), goal["loss"] <= 0.001),
            (">= 99 % of the round trips <= 1 ms (le=0.0008)", "%.2f %%" % (goal["share_le_1ms"] * 100),
             goal["share_le_1ms"] >= 0.99),
            ("<= 1 core on average", "%.3f" % goal["cores"], goal["cores"] <= 1),
            ("peak RSS <= 256 MB", "%.1f MB" % (goal["rss"] / MB), goal["rss"] <= 256 * MB),
            ("full scrape <= 2 s (gzip, the slowest of the window)", "%.2f s, %.1f MB gzip; plain %.2f s, %.1f MB, %d lines"
             % (goal["scrape_gzip_s"], goal["scrape_gzip_bytes"] / MB, goal["scrape_plain_s"],
                goal["scrape_plain_bytes"] / MB, goal["scrape_lines"]), goal["scrape_gzip_s"] <= 2),
        ]
        print("| goal 1 | measured | met |")
        print("| --- | --- | --- |")
        for what, got, ok in checks:
            print("| %s | %s | %s |" % (what, got, "yes" if ok else "NO"))
    if args.prometheus:
        prom_rows = [prometheus_run(binary, tmp, "prom-%s" % kind, args.prometheus, kind == "native")
                     for kind in args.formats.split(",")]
        print_prometheus_rows(prom_rows)
        rows += prom_rows
    if args.sweep:
        rows.append(sweep_run(binary, tmp, args.sweep))
    write_json(args.json, rows)


def write_json(path, rows):
    """The rows as JSON at |path|, when one is given."""
    if path:
        with open(path, "w") as f:
            json.dump(rows, f, indent=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=30, help="measured window of the goal 2 runs")
    ap.add_argument("--sizes", default="1000,10000")
    ap.add_argument("--no-goal1", action="store_true")
    ap.add_argument("--prometheus", type=int, default=0, metavar="SECONDS",
                    help="also a real Prometheus scraping 65,536 targets, text and native")
    ap.add_argument("--formats", default="text,native",
                    help="the --prometheus runs: text, native or both")
    ap.add_argument("--sweep", type=int, default=0, metavar="SECONDS",
                    help="also a /12 every 10 s with aggregated series")
    ap.add_argument("--json")
    args = ap.parse_args()
    h.main(lambda: test(args))


if __name__ == "__main__":
    main()
