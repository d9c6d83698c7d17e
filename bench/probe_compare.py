#!/usr/bin/env python3
"""echoround-exporter's /probe next to the blackbox exporter's ICMP module, in one run:
a real Prometheus scrapes both, as a job of N /probe targets each, every 15 s.

The targets are loopback addresses (127.2.0.0 on) in a network namespace that this
script makes and removes again, also on failure; of them, --dark answer nothing (the
namespace's packet filter drops the echo requests to them). Both exporters run there at
the same time, as root, with their defaults (echoround-exporter with
--probe.allow=127.0.0.0/8, blackbox with a module `icmp`), and so does Prometheus
(scrape timeout 10 s).

After a warm-up of one interval, over --seconds: each exporter's CPU (user + system,
from /proc) in cores, its peak RSS, and from Prometheus the scrapes of the healthy
targets that failed (up 0) or lost the echo (probe_success 0), and those of the dark
targets. Some debug=true probes sampled on the way say how many targets shared their
cycles. The machine's load average is printed: the machine is shared.

  probe_compare.py [--build DIR] [--targets 1000] [--dark 15] [--seconds 60]
                   [--json FILE]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "exporter", "tests"))
import harness as h  # noqa: E402
from exporter_compare import cpu_seconds, peak_rss  # noqa: E402

BLACKBOX = "prometheus-blackbox-exporter"
INTERVAL_S = 15


def address(i):
    return "127.2.%d.%d" % (i // 250, i % 250 + 1)


def job(name, exporter, targets, module=None):
    params = "    params: {module: [%s]}\n" % module if module else ""
    return ("  - job_name: %s\n    metrics_path: /probe\n%s"
            "    static_configs: [{targets: %s}]\n"
            "    relabel_configs:\n"
            "      - {source_labels: [__address__], target_label: __param_target}\n"
            "      - {source_labels: [__param_target], target_label: instance}\n"
            "      - {target_label: __address__, replacement: '%s'}\n"
            % (name, params, json.dumps(targets), exporter))


def per_instance(prom, expr, at):
    """{instance: value} of the instant query |expr| at the Unix time |at|."""
    data = h.prom_api(prom, "query?" + urllib.parse.urlencode({"query": expr, "time": "%.3f" % at}), timeout=60)
    return {r["metric"]["instance"]: float(r["value"][1]) for r in data["result"]}


def scrape_figures(prom, name, end, window, dark):
    """Failed scrapes and lost probes of the healthy and the dark targets of job |name|
    in the |window| seconds up to |end|, all read at that one time."""
    w = "%ds" % window
    count = per_instance(prom, 'count_over_time(up{job="%s"}[%s])' % (name, w), end)
    up = per_instance(prom, 'sum_over_time(up{job="%s"}[%s])' % (name, w), end)
    ok = per_instance(prom, 'sum_over_time(probe_success{job="%s"}[%s])' % (name, w), end)
    out = {"healthy_scrapes": 0, "healthy_failed": 0, "healthy_lost": 0,
           "dark_scrapes": 0, "dark_failed": 0, "dark_success": 0}
    for inst, n in count.items():
        kind = "dark" if inst in dark else "healthy"
        out[kind + "_scrapes"] += int(n)
        out[kind + "_failed"] += int(n - up.get(inst, 0))
        if kind == "healthy":
            out["healthy_lost"] += int(up.get(inst, 0) - ok.get(inst, 0))
        else:
            out["dark_success"] += int(ok.get(inst, 0))
    return out


def sample_sharing(exporter, targets, stop, shared):
    """debug=true probes now and then: the targets of each echo's cycle."""
    i = 0
    while not stop.wait(0.5):
        t = targets[i % len(targets)]
        i += 7
        try:
            req = urllib.request.Request("http://%s/probe?target=%s&debug=true" % (exporter, t))
            req.add_header("X-Prometheus-Scrape-Timeout-Seconds", "10")
            with urllib.request.urlopen(req, timeout=15) as resp:
                text = resp.read().decode()
            shared.extend(int(m) for m in re.findall(r"cycle_targets=(\d+)", text))
        except OSError:
            pass


def run(args, tmp):
    ns = h.Netns()
    ns.enter()
    n, dark_n = args.targets, args.dark
    targets = [address(i) for i in range(n)]
    # The dark ones spread over the set, as a job's failing hosts would be.
    dark = set(targets[i * n // dark_n] for i in range(dark_n)) if dark_n else set()
    if dark:
        h.sh("nft", "add table inet probebench; add chain inet probebench in "
             "{ type filter hook input priority 0; }; add rule inet probebench in ip daddr { %s } "
             "icmp type echo-request drop" % ", ".join(sorted(dark)))

    ours_addr = "127.0.0.1:%d" % h.free_port()
    ours = h.Process([os.path.join(args.build, "echoround-exporter"), "--web.listen-address=" + ours_addr,
                      "--probe.allow=127.0.0.0/8"], os.path.join(tmp, "echoround.log"))
    ours.wait_for("msg=listening")
    bb_addr = "127.0.0.1:%d" % h.free_port()
    bb_cfg = os.path.join(tmp, "blackbox.yml")
    h.write_file(bb_cfg, "modules:\n  icmp:\n    prober: icmp\n    icmp:\n      preferred_ip_protocol: ip4\n")
    bb = h.Process([BLACKBOX, "--config.file=" + bb_cfg, "--web.listen-address=" + bb_addr],
                   os.path.join(tmp, "blackbox.log"))
    bb.wait_for("Listening on")

    prom = "127.0.0.1:%d" % h.free_port()
    cfg = os.path.join(tmp, "prometheus.yml")
    h.write_file(cfg, "global: {scrape_interval: %ds, scrape_timeout: 10s, evaluation_interval: 15s}\n"
                      "scrape_configs:\n%s%s" % (INTERVAL_S, job("echoround", ours_addr, targets),
                                                 job("blackbox", bb_addr, targets, "icmp")))
    p = h.Process(["prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + os.path.join(tmp, "data"),
                   "--web.listen-address=" + prom], os.path.join(tmp, "prometheus.log"))
    p.wait_for("Server is ready to receive web requests", timeout=120)

    time.sleep(INTERVAL_S)  # every target scraped once
    stop = threading.Event()
    shared = []
    sampler = threading.Thread(target=sample_sharing, args=(ours_addr, sorted(set(targets) - dark), stop, shared))
    sampler.start()
    start = time.time()
    cpu0 = {"echoround": cpu_seconds(ours.proc.pid), "blackbox": cpu_seconds(bb.proc.pid)}
    time.sleep(args.seconds)
    end = time.time()
    took = end - start
    cpu1 = {"echoround": cpu_seconds(ours.proc.pid), "blackbox": cpu_seconds(bb.proc.pid)}
    stop.set()
    sampler.join()
    time.sleep(11)  # the last scrapes of the window are in
    rows = []
    for name, proc in (("echoround", ours), ("blackbox", bb)):
        row = {"exporter": name, "targets": n, "dark": dark_n, "seconds": round(took),
               "cores": (cpu1[name] - cpu0[name]) / took, "rss_mib": peak_rss(proc.proc.pid) / 2**20}
        row.update(scrape_figures(prom, name, end, int(took), dark))
        rows.append(row)
    rows[0]["cycle_targets_mean"] = statistics.mean(shared) if shared else 0
    rows[0]["cycle_targets_median"] = statistics.median(shared) if shared else 0
    p.stop()
    ours.stop()
    bb.stop()
    # What the exporter refused, in its own words.
    for line in ours.text().splitlines():
        if "level=warn" in line or "level=error" in line:
            print("echoround-exporter: " + line)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--targets", type=int, default=1000)
    ap.add_argument("--dark", type=int, default=15)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--json")
    args = ap.parse_args()
    h.require_root()
    for tool in (BLACKBOX, "prometheus", "nft"):
        if shutil.which(tool) is None:
            h.skip("needs %s" % tool)
    tmp = h.temp_dir("probe-bench-")
    rows = run(args, tmp)
    print("load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("%-10s %7s %5s %6s %8s %9s %8s %8s %8s %8s %8s" % (
        "exporter", "targets", "dark", "cores", "RSS MiB", "scrapes", "failed", "lost", "dark", "d.fail", "d.succ"))
    for r in rows:
        print("%-10s %7d %5d %6.3f %8.1f %9d %8d %8d %8d %8d %8d" % (
            r["exporter"], r["targets"], r["dark"], r["cores"], r["rss_mib"], r["healthy_scrapes"],
            r["healthy_failed"], r["healthy_lost"], r["dark_scrapes"], r["dark_failed"], r["dark_success"]))
    print("echoround cycles, sampled: %.1f targets on average, median %.0f" % (
        rows[0]["cycle_targets_mean"], rows[0]["cycle_targets_median"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
