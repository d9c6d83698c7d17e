#!/usr/bin/env python3
"""The Python binding next to the C++ cycle and icmplib, in one network namespace and one
run: one round of N loopback targets (127.1.0.0 upwards) each, as

  binding   echoround.Pinger: add_many(), one run(), the columnar results (cycle.rtts)
  C++       bench/cycle_bench -n N, the library's own cycle
  icmplib   icmplib.multiping(count=1, interval=0), where icmplib is importable

at 1,000, 10,000 and 65,536 targets, and the binding and the C++ cycle alone at 1,048,576:
CPU time of the round, wall time, round trip p50/p99, peak RSS of the process, targets
reported. Then the rate of on_reply into a Python callable that counts, the time of
`import echoround`, and multiping() of 10,000 addresses with count=1 next to icmplib's.
Ends with the goals held against these figures.

  python3 bench/python_compare.py --build build [--python /usr/bin/python3] [--json]

Needs root (raw sockets, the namespace). Every child runs in the namespace, which is
deleted at the end.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import uuid

SIZES = [1000, 10000, 65536]
MILLION = 1048576

PRELUDE = r"""
import json, resource, sys, time
def targets(n):
    return (f"127.{1 + i // 65536}.{i // 256 % 256}.{i % 256}" for i in range(n))
def percentiles(values):
    values = sorted(values)
    if not values:
        return 0.0, 0.0
    at = lambda q: values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))]
    return at(0.5), at(0.99)
def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
n = int(sys.argv[1])
"""

BINDING = PRELUDE + r"""
import echoround
p = echoround.Pinger(max_rtt=1.0, sockets="raw")
add0 = time.perf_counter()
p.add_many(targets(n))
add = time.perf_counter() - add0
cpu0, wall0 = time.process_time(), time.perf_counter()
cycle = p.run()
rtts = cycle.rtts
cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
rss = rss_mib()
p50, p99 = percentiles(r for r in rtts if r == r)
print(json.dumps({"cpu_ms": cpu * 1e3, "wall_s": wall, "p50_us": p50 * 1e6, "p99_us": p99 * 1e6,
                  "rss_mib": rss, "reported": cycle.stats.reported, "add_s": add}))
"""

ICMPLIB = PRELUDE + r"""
import icmplib
addresses = list(targets(n))
cpu0, wall0 = time.process_time(), time.perf_counter()
hosts = icmplib.multiping(addresses, count=1, interval=0, timeout=1, privileged=True)
cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
rss = rss_mib()
# One request a host: its mean is its round trip (icmplib 2 keeps no list of them).
p50, p99 = percentiles(h.avg_rtt * 1e3 for h in hosts if h.packets_received)
print(json.dumps({"cpu_ms": cpu * 1e3, "wall_s": wall, "p50_us": p50, "p99_us": p99,
                  "rss_mib": rss, "reported": sum(h.packets_received for h in hosts)}))
"""

# The first call waits, so that the replies queue up; the rest come as fast as the
# callable takes them.
ON_REPLY = PRELUDE + r"""
import echoround
p = echoround.Pinger(max_rtt=2.0, sockets="raw")
p.add_many(targets(n))
state = {"calls": 0, "first": 0.0, "last": 0.0}
def count(address, rtt):
    state["calls"] += 1
    state["last"] = time.perf_counter()
    if state["calls"] == 1:
        time.sleep(0.5)
        state["first"] = time.perf_counter()
p.on_reply = count
cycle = p.run()
rate = (state["calls"] - 1) / (state["last"] - state["first"])
print(json.dumps({"calls": state["calls"], "per_second": rate, "kernel_drops": cycle.stats.kernel_drops}))
"""

MULTIPING = PRELUDE + r"""
addresses = list(targets(n))
if sys.argv[2] == "echoround":
    import echoround
    run = lambda: echoround.multiping(addresses, count=1, interval=0, timeout=1, privileged=True)
else:
    import icmplib
    run = lambda: icmplib.multiping(addresses, count=1, interval=0, timeout=1, privileged=True)
cpu0 = time.process_time()
hosts = run()
print(json.dumps({"cpu_ms": (time.process_time() - cpu0) * 1e3,
                  "alive": sum(h.is_alive for h in hosts)}))
"""


class Namespace:
    """A network namespace with loopback up; deleted on exit."""

    def __init__(self):
        self.name = "erpycmp" + uuid.uuid4().hex[:8]

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name], check=False)

    def run(self, argv, env=None):
        r = subprocess.run(["ip", "netns", "exec", self.name] + argv, capture_output=True,
                           text=True, env=env, timeout=600)
        if r.returncode != 0:
            what = " ".join(a for a in argv if "\n" not in a)
            raise RuntimeError(f"{what}: exit {r.returncode}\n{r.stderr}")
        return json.loads(r.stdout.strip().splitlines()[-1])


def python_of(build):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("Python_EXECUTABLE:"):
            return line.split("=", 1)[1]
    return "/usr/bin/python3"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build", type=pathlib.Path)
    ap.add_argument("--python", help="the Python of the binding (default: the build's)")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("python_compare.py needs root (raw sockets, a network namespace)")
    python = args.python or python_of(args.build)
    env = dict(os.environ, PYTHONPATH=str((args.build / "python").resolve()), PYTHONDONTWRITEBYTECODE="1")
    cycle_bench = str((args.build / "bench" / "cycle_bench").resolve())
    have_icmplib = subprocess.run([python, "-c", "import icmplib"], capture_output=True).returncode == 0

    rows = []
    with Namespace() as ns:
        for n in SIZES + [MILLION]:
            row = {"targets": n}
            row["binding"] = ns.run([python, "-c", BINDING, str(n)], env)
            cxx = ns.run([cycle_bench, "-n", str(n), "-json"])
            row["cxx"] = {"cpu_ms": cxx["cpu_ms_total"], "wall_s": cxx["cycle_ms_median"] / 1e3,
                          "p50_us": cxx["rtt_us_p50"], "p99_us": cxx["rtt_us_p99"],
                          "rss_mib": cxx["peak_rss_mib"], "reported": cxx["reported"]}
            if have_icmplib and n != MILLION:
                row["icmplib"] = ns.run([python, "-c", ICMPLIB, str(n)], env)
            rows.append(row)
        on_reply = ns.run([python, "-c", ON_REPLY, "65536"], env)
        multiping = {"echoround": ns.run([python, "-c", MULTIPING, "10000", "echoround"], env)}
        if have_icmplib:
            multiping["icmplib"] = ns.run([python, "-c", MULTIPING, "10000", "icmplib"], env)
    imports = []
    for _ in range(5):
        out = subprocess.run([python, "-X", "importtime", "-c", "import echoround"], env=env,
                             capture_output=True, text=True, check=True).stderr
        line = [l for l in out.splitlines() if l.rstrip().endswith("| echoround")][-1]
        imports.append(int(line.split("|")[1]) / 1e3)
    import_ms = min(imports)

    figures = {"python": python, "rows": rows, "on_reply": on_reply, "multiping": multiping,
               "import_ms": import_ms}
    if args.json:
        print(json.dumps(figures, indent=1))
        return

    print(f"Python: {python}")
    print("| targets | who | CPU ms | wall s | RTT p50 µs | p99 µs | peak RSS MiB | reported |")
    print("| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for row in rows:
        for who in ("binding", "cxx", "icmplib"):
            if who not in row:
                continue
            f = row[who]
            print(f"| {row['targets']:,} | {who} | {f['cpu_ms']:,.1f} | {f['wall_s']:.2f} | "
                  f"{f['p50_us']:.1f} | {f['p99_us']:.1f} | {f['rss_mib']:.1f} | {f['reported']:,} |")
    print("add_many of address texts (a generator): " + ", ".join(
        f"{row['targets']:,} in {row['binding']['add_s']:.3f} s" for row in rows))
    print(f"on_reply: {on_reply['calls']:,} calls, {on_reply['per_second']:,.0f} a second")
    print(f"import echoround: {import_ms:.1f} ms (best of 5)")
    print("multiping of 10,000 with count=1: " + ", ".join(
        f"{who} {m['cpu_ms']:,.1f} ms CPU ({m['alive']:,} alive)" for who, m in multiping.items()))

    goals = []
    by = {row["targets"]: row for row in rows}
    r = by[65536]
    goals.append(("65,536: all reported", r["binding"]["reported"] == 65536))
    goals.append((f"65,536: CPU {r['binding']['cpu_ms'] / r['cxx']['cpu_ms']:.2f}x the C++ cycle's (<= 1.25)",
                  r["binding"]["cpu_ms"] <= 1.25 * r["cxx"]["cpu_ms"]))
    if "icmplib" in r:
        goals.append((f"65,536: CPU 1/{r['icmplib']['cpu_ms'] / r['binding']['cpu_ms']:.1f} of icmplib's (<= 1/8)",
                      r["binding"]["cpu_ms"] * 8 <= r["icmplib"]["cpu_ms"]))
    goals.append((f"65,536: RTT p50 {r['binding']['p50_us'] / r['cxx']['p50_us']:.2f}x the C++ cycle's (<= 2)",
                  r["binding"]["p50_us"] <= 2 * r["cxx"]["p50_us"]))
    m = by[MILLION]
    goals.append(("1,048,576: all reported", m["binding"]["reported"] == MILLION))
    goals.append((f"1,048,576: peak RSS {m['binding']['rss_mib'] / m['cxx']['rss_mib']:.2f}x the C++ cycle's (<= 1.5)",
                  m["binding"]["rss_mib"] <= 1.5 * m["cxx"]["rss_mib"]))
    goals.append((f"on_reply: {on_reply['per_second']:,.0f} a second (>= 300,000)",
                  on_reply["per_second"] >= 300000))
    goals.append((f"import: {import_ms:.1f} ms (< 50)", import_ms < 50))
    if "icmplib" in multiping:
        ratio = multiping["icmplib"]["cpu_ms"] / multiping["echoround"]["cpu_ms"]
        goals.append((f"multiping 10,000: CPU 1/{ratio:.1f} of icmplib's (<= 1/8)", ratio >= 8))
    for text, ok in goals:
        print(f"{'PASS' if ok else 'FAIL'} {text}")
    sys.exit(0 if all(ok for _, ok in goals) else 1)


if __name__ == "__main__":
    main()
