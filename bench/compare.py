#!/usr/bin/env python3
"""Runs echoround next to iputils ping and fping on the same targets, in one run, and
prints the figures side by side with the goals they are held against (ping's figures
are those of `ping -c 200 -i 0.02 127.0.0.1` in the same run):

  0. one cycle (MaxRTT 1 s) reports every one of N loopback targets exactly once,
     N = 1,000, 10,000 and 65,536;
  1. round trips at scale: at those N, the p50 of the reported round trips is at most
     2 x and the p99 at most 10 x ping's median;
  2. one target over 200 cycles: p50 at most 1.1 x and p90 at most 1.25 x ping's;
  3. CPU of one cycle at 65,536 targets at most 0.8 x fping's whole run at 65,535, and
     at 1,000 and 10,000 at most 1 x fping's;
  4. peak RSS at 65,536 targets at most 0.75 x fping's at 65,535;
  5. a million: one cycle to 1,048,576 loopback targets reports every target exactly
     once, with a send step of at most 2 s, round trips within goal 1's bounds and a
     peak RSS of at most 320 MB;
  6. an idle cycle (a target that never answers) costs at most 0.5 ms CPU; the tool's
     -c 3 run to 127.0.0.1 at most 1.5 x the CPU of ping -c 3.

Every figure is taken twice: as root, and as an unprivileged user (uid/gid 65534, no
groups) whose programs hold only CAP_NET_RAW, from file capabilities on copies of the
binaries. All traffic stays in a network namespace that this script makes (loopback up,
and a veth link 192.0.2.1/24 on which 192.0.2.3 never answers) and removes again, also
when it fails or is interrupted. With --host-ns the loopback figures are taken in the
host's namespace instead (127.0.0.0/8 only); the silent target is always in the
namespace. Needs root: it makes the namespace and sets the file capabilities.

MB in the goals is 10^6 bytes; the tables show MiB (2^20) and KiB as the kernel counts.

  compare.py [--build DIR] [--modes root,capnetraw] [--host-ns] [--json FILE]
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

SWEEP_SIZES = (1000, 10000, 65536)
MILLION = 1048576
FPING_LIMIT = 65535  # fping needs a sequence number per target and refuses more
RTT_CYCLES = 200
RTT_MAXRTT_MS = 20
IDLE_CYCLES = 5
SILENT_TARGET = "192.0.2.3"
NOBODY = "65534:65534"
RUN_TIMEOUT_S = 180
MB = 1e6

MODE_TEXT = {
    "root": "root",
    "capnetraw": "uid 65534, CAP_NET_RAW only",
}


class Failure(Exception):
    pass


def sh(*argv, check=True):
    """Runs a setup command (ip, setcap) and returns its output."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       stdin=subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(argv)}: {r.stderr.strip() or r.returncode}")
    return r.stdout


def percentile(values, q):
    """Nearest rank, rounded: the same rule as cycle_bench."""
    if not values:
        return None
    v = sorted(values)
    return v[min(int(q * (len(v) - 1) + 0.5), len(v) - 1)]


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.host_ns = args.host_ns
        self.tmp = None
        self.ns = None
        self.bins = {}  # mode -> {"cycle_bench", "echoround", "ping", "fping"}
        self.runstat = os.path.join(self.build, "bench", "runstat")

    # --- setup and teardown -------------------------------------------------------

    def setup(self, modes):
        for path in (self.runstat, self.path("cycle_bench"), self.path("echoround")):
            if not os.access(path, os.X_OK):
                raise Failure(f"{path} is missing: build first (cmake --build {self.build})")
        tools = {name: shutil.which(name) for name in ("ping", "fping", "ip", "setcap")}
        missing = [name for name, path in tools.items() if not path]
        if missing:
            raise Failure(f"missing {', '.join(missing)}: run scripts/deps.sh bench")

        self.tmp = tempfile.mkdtemp(prefix="echoround-bench-")
        os.chmod(self.tmp, 0o755)  # the unprivileged user runs the copies from here
        for n in SWEEP_SIZES + (FPING_LIMIT,):  # cycle_bench numbers its own targets
            with open(self.targets_file(n), "w") as f:
                f.write("".join(f"127.{1 + i // 65536}.{i // 256 % 256}.{i % 256}\n"
                                for i in range(n)))
            os.chmod(self.targets_file(n), 0o644)

        self.ns = f"ebench{os.getpid()}"
        sh("ip", "netns", "add", self.ns)
        sh("ip", "-n", self.ns, "link", "set", "lo", "up")
        # A veth pair whose far end has no address: requests to the silent target leave
        # through the near end (a fixed neighbour entry, so no ARP) and are dropped there.
        sh("ip", "-n", self.ns, "link", "add", "silent0", "type", "veth", "peer", "name", "silent1")
        sh("ip", "-n", self.ns, "addr", "add", "192.0.2.1/24", "dev", "silent0")
        sh("ip", "-n", self.ns, "link", "set", "silent0", "up")
        sh("ip", "-n", self.ns, "link", "set", "silent1", "up")
        sh("ip", "-n", self.ns, "neigh", "add", SILENT_TARGET, "lladdr", "02:00:00:00:00:03",
           "nud", "permanent", "dev", "silent0")

        root_bins = {"cycle_bench": self.path("cycle_bench"), "echoround": self.path("echoround"),
                     "ping": tools["ping"], "fping": tools["fping"]}
        if "root" in modes:
            self.bins["root"] = root_bins
        if "capnetraw" in modes:
            capped = {}
            for name, src in root_bins.items():
                dst = os.path.join(self.tmp, name)
                shutil.copy(src, dst)
                os.chmod(dst, 0o755)
                sh("setcap", "cap_net_raw+ep", dst)
                capped[name] = dst
            # The same program without the capability must fail: the user holds no
            # privilege of its own.
            plain = os.path.join(self.tmp, "cycle_bench_nocap")
            shutil.copy(root_bins["cycle_bench"], plain)
            os.chmod(plain, 0o755)
            capped["nocap"] = plain
            self.bins["capnetraw"] = capped

    def teardown(self):
        if self.ns:
            sh("ip", "netns", "del", self.ns, check=False)
            self.ns = None
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def path(self, name):
        if name == "echoround":
            return os.path.join(self.build, "echoround")
        return os.path.join(self.build, "bench", name)

    def targets_file(self, n):
        return os.path.join(self.tmp, f"targets-{n}.txt")

    # --- running one program ------------------------------------------------------

    def icmp_counters(self, in_ns):
        """The kernel's ICMP counters of the namespace the figures are taken in."""
        argv = ["cat", "/proc/net/snmp"]
        if in_ns:
            argv = ["ip", "netns", "exec", self.ns] + argv
        rows = [line.split()[1:] for line in sh(*argv).splitlines() if line.startswith("Icmp:")]
        return dict(zip(rows[0], map(int, rows[1])))

    def run(self, mode, argv, loopback=True):
        """Runs argv through runstat in |mode|; returns (stats, stdout, stderr). stats
        also holds how many echo requests the kernel left unanswered meanwhile: on this
        machine's kernel the replies of all namespaces go out through one ICMP socket
        per CPU, so other processes' ICMP floods can make it drop replies."""
        in_ns = not (loopback and self.host_ns)
        pre = [self.runstat, "-o", os.path.join(self.tmp, "stats.json")]
        if in_ns:
            pre += ["-netns", f"/run/netns/{self.ns}"]
        before = self.icmp_counters(in_ns)
        if mode == "capnetraw":
            pre += ["-user", NOBODY]
        p = subprocess.Popen(pre + ["--"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        try:
            out, err = p.communicate(timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)  # runstat and the program it started
            p.communicate()
            raise Failure(f"{' '.join(argv)} did not end within {RUN_TIMEOUT_S} s")
        after = self.icmp_counters(in_ns)
        with open(os.path.join(self.tmp, "stats.json")) as f:
            stats = json.load(f)
        delta = {k: after[k] - before[k] for k in ("InEchos", "OutEchoReps", "OutErrors")}
        stats["kernel_unanswered"] = delta["InEchos"] - delta["OutEchoReps"]
        stats["kernel_out_errors"] = delta["OutErrors"]
        return stats, out, err

    def cycle_bench(self, mode, *flags, loopback=True):
        stats, out, err = self.run(mode, [self.bins[mode]["cycle_bench"], *flags, "-json"],
                                   loopback)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        if not lines:
            raise Failure(f"cycle_bench {' '.join(flags)}: no figures; {err.strip()}")
        fig = json.loads(lines[-1])
        fig["errors"] = err.strip().splitlines()
        fig["proc"] = stats
        return fig

    # --- the measurements ---------------------------------------------------------

    def measure(self, mode):
        b = self.bins[mode]
        r = {"mode": mode}

        if mode == "capnetraw":
            _, _, err = self.run(mode, [b["nocap"], "-target", "127.0.0.1", "-maxrtt", "20"])
            r["nocap_check"] = err.strip().splitlines()[0] if err.strip() else "(no error!)"

        # Goals 0, 1, 3, 4: one cycle to N loopback targets, and fping on the same.
        r["sweep"] = {}
        for n in SWEEP_SIZES:
            r["sweep"][n] = self.cycle_bench(mode, "-n", str(n), "-maxrtt", "1000")
        r["fping"] = {}
        for n in SWEEP_SIZES + (FPING_LIMIT,):
            stats, _, err = self.run(mode, [b["fping"], "-C", "1", "-q", "-i", "0", "-t", "1000",
                                            "-f", self.targets_file(n)])
            # -C 1 -q: one line per target at the end, "ADDR : RTT" or "ADDR : -".
            times = [float(m) * 1000 for m in re.findall(r"^\S+\s*: ([\d.]+)\s*$", err, re.M)]
            refusal = ""
            if not times and stats["status"] != 0:
                refusal = err.strip().splitlines()[0] if err.strip() else f"exit {stats['status']}"
                refusal = refusal.split(" (")[0]  # fping adds its internal counters
            r["fping"][n] = {"received": len(times), "refusal": refusal, "proc": stats,
                             "p50": percentile(times, 0.5), "p99": percentile(times, 0.99)}
        # Goal 5: a million targets in one cycle.
        r["million"] = self.cycle_bench(mode, "-n", str(MILLION), "-maxrtt", "1000")

        # Goal 2: RTT to 127.0.0.1 over 200 cycles, next to ping and fping.
        r["rtt"] = self.cycle_bench(mode, "-target", "127.0.0.1", "-cycles", str(RTT_CYCLES),
                                    "-maxrtt", str(RTT_MAXRTT_MS))
        stats, out, _ = self.run(mode, [b["ping"], "-c", str(RTT_CYCLES), "-i",
                                        str(RTT_MAXRTT_MS / 1000), "127.0.0.1"])
        times = [float(t) * 1000 for t in re.findall(r"time=([\d.]+) ms", out)]
        r["ping_rtt"] = {"n": len(times), "p50": percentile(times, 0.5),
                         "p90": percentile(times, 0.9), "proc": stats}
        # ping -U times with the user-space clock after the wake-up, as echoround does,
        # instead of the kernel's receive stamp.
        stats, out, _ = self.run(mode, [b["ping"], "-U", "-c", str(RTT_CYCLES), "-i",
                                        str(RTT_MAXRTT_MS / 1000), "127.0.0.1"])
        times = [float(t) * 1000 for t in re.findall(r"time=([\d.]+) ms", out)]
        r["pingU_rtt"] = {"n": len(times), "p50": percentile(times, 0.5),
                          "p90": percentile(times, 0.9), "proc": stats}
        stats, _, err = self.run(mode, [b["fping"], "-C", str(RTT_CYCLES), "-p",
                                        str(RTT_MAXRTT_MS), "-q", "127.0.0.1"])
        ftimes = []
        for line in err.splitlines():
            if line.startswith("127.0.0.1 "):
                ftimes = [float(t) * 1000 for t in line.split(":", 1)[1].split() if t != "-"]
        r["fping_rtt"] = {"n": len(ftimes), "p50": percentile(ftimes, 0.5),
                          "p90": percentile(ftimes, 0.9), "proc": stats}

        # Goal 6: idle cycles to a target that never answers, in the namespace.
        r["idle"] = self.cycle_bench(mode, "-target", SILENT_TARGET, "-cycles", str(IDLE_CYCLES),
                                     "-maxrtt", "1000", loopback=False)
        stats, _, _ = self.run(mode, [b["ping"], "-c", str(IDLE_CYCLES), "-W", "1", SILENT_TARGET],
                               loopback=False)
        r["ping_idle"] = {"proc": stats}
        stats, _, _ = self.run(mode, [b["fping"], "-c", str(IDLE_CYCLES), "-p", "1000", "-t",
                                      "1000", "-q", SILENT_TARGET], loopback=False)
        r["fping_idle"] = {"proc": stats}

        # Goal 6: the tool's -c 3 run to 127.0.0.1, next to ping -c 3 and fping -c 3.
        stats, out, _ = self.run(mode, [b["echoround"], "-host", "127.0.0.1", "-c", "3"])
        r["tool"] = {"replies": len(re.findall(r"^IP Addr: 127\.0\.0\.1 receive", out, re.M)),
                     "finished": out.rstrip().endswith("finished"), "proc": stats}
        stats, out, _ = self.run(mode, [b["ping"], "-c", "3", "127.0.0.1"])
        r["ping3"] = {"replies": len(re.findall(r"time=", out)), "proc": stats}
        stats, _, err = self.run(mode, [b["fping"], "-c", "3", "-q", "127.0.0.1"])
        r["fping3"] = {"replies": 3 if "xmt/rcv/%loss = 3/3/" in err else 0, "proc": stats}
        return r


# --- the report ------------------------------------------------------------------

def share(got, n):
    return f"{got}/{n} ({100 * got / n:.1f} %)"


def kib_mib(kib):
    return f"{kib / 1024:.1f} MiB"


def us(v):
    return "-" if v is None else f"{v:.0f} µs"


def table(rows, header):
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = lambda row: "  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip()
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def unanswered(proc):
    k = proc["kernel_unanswered"]
    return f" (kernel left {k} unanswered)" if k else ""


def figures_table(r):
    rows = []
    na = "n/a (one target per run)"
    for n in SWEEP_SIZES:
        s, f = r["sweep"][n], r["fping"][n]
        fp = f"refused: {f['refusal']}" if f["refusal"] else share(f["received"], n)
        extra = f" distinct {s['distinct']}, rtt=0: {s['zero_rtt']}" if s["distinct"] != s["reported"] \
            or s["zero_rtt"] else ""
        if not f["refusal"]:
            fp += unanswered(f["proc"])
        rows.append([f"reported, one cycle, {n:,} targets",
                     share(s["reported"], n) + extra + unanswered(s["proc"]), na, fp])
    f = r["fping"][FPING_LIMIT]
    rows.append([f"reported, {FPING_LIMIT:,} targets (fping's limit)", "-", na,
                 share(f["received"], FPING_LIMIT) + unanswered(f["proc"])])
    for n in SWEEP_SIZES:
        s, f = r["sweep"][n], r["fping"][n]
        fp = "-" if f["refusal"] else f"{f['proc']['wall_ms']:.0f} ms whole run"
        rows.append([f"send step / cycle, {n:,} targets",
                     f"{s['send_ms_median']:.0f} ms / {s['cycle_ms_median']:.0f} ms", "-", fp])
    f = r["fping"][FPING_LIMIT]
    rows.append([f"whole run, {FPING_LIMIT:,} targets", "-", "-", f"{f['proc']['wall_ms']:.0f} ms"])
    for n in SWEEP_SIZES + (FPING_LIMIT,):
        f = r["fping"][n]
        mine = "-"
        if n in r["sweep"]:
            s = r["sweep"][n]
            mine = f"{us(s['rtt_us_p50'])} / {us(s['rtt_us_p99'])}"
        rows.append([f"RTT p50 / p99, {n:,} targets", mine, "-",
                     "-" if f["refusal"] else f"{us(f['p50'])} / {us(f['p99'])}"])
    for n in SWEEP_SIZES:
        s, f = r["sweep"][n], r["fping"][n if n in (1000, 10000) else FPING_LIMIT]
        rows.append([f"CPU, {n:,} targets (fping {max(min(n, FPING_LIMIT), 0):,}, whole run)",
                     f"{s['cpu_ms_total']:.0f} ms", "-",
                     "-" if f["refusal"] else f"{f['proc']['cpu_ms']:.0f} ms"])
    for n in SWEEP_SIZES:
        s, f = r["sweep"][n], r["fping"][n if n in (1000, 10000) else FPING_LIMIT]
        rows.append([f"peak RSS, {n:,} targets (fping {min(n, FPING_LIMIT):,})",
                     kib_mib(s["peak_rss_mib"] * 1024), "-",
                     "-" if f["refusal"] else kib_mib(f["proc"]["peak_rss_kib"])])
    m = r["million"]
    rows.append([f"{MILLION:,} targets: reported, send step",
                 share(m["reported"], MILLION) + f", send {m['send_ms_median']:.0f} ms" +
                 unanswered(m["proc"]), "-", "refuses more than 65,535"])
    rows.append([f"{MILLION:,} targets: RTT p50 / p99, CPU, peak RSS",
                 f"{us(m['rtt_us_p50'])} / {us(m['rtt_us_p99'])}, {m['cpu_ms_total']:.0f} ms, "
                 f"{kib_mib(m['peak_rss_mib'] * 1024)}", "-", "-"])
    e, p, pu, fr = r["rtt"], r["ping_rtt"], r["pingU_rtt"], r["fping_rtt"]
    rows.append([f"RTT 127.0.0.1 p50, {RTT_CYCLES} cycles", us(e["rtt_us_p50"]), us(p["p50"]),
                 us(fr["p50"])])
    rows.append([f"RTT 127.0.0.1 p90, {RTT_CYCLES} cycles", us(e["rtt_us_p90"]), us(p["p90"]),
                 us(fr["p90"])])
    rows.append(["RTT p50 / p90, ping -U (user-space clock)", "-",
                 f"{us(pu['p50'])} / {us(pu['p90'])}", "-"])
    rows.append(["RTT replies counted", f"{e['reported']}/{RTT_CYCLES}" + unanswered(e["proc"]),
                 f"{p['n']}/{RTT_CYCLES}" + unanswered(p["proc"]),
                 f"{fr['n']}/{RTT_CYCLES}" + unanswered(fr["proc"])])
    i = r["idle"]
    rows.append(["CPU per idle cycle (in-process)", f"{i['cpu_ms_per_cycle']:.2f} ms", "-", "-"])
    per = lambda proc: f"{proc['cpu_ms'] / IDLE_CYCLES:.2f} ms"
    rows.append([f"CPU per idle cycle (whole run / {IDLE_CYCLES})", per(i["proc"]),
                 per(r["ping_idle"]["proc"]), per(r["fping_idle"]["proc"])])
    t, p3, f3 = r["tool"], r["ping3"], r["fping3"]
    rows.append(["-c 3 to 127.0.0.1: CPU", f"{t['proc']['cpu_ms']:.1f} ms",
                 f"{p3['proc']['cpu_ms']:.1f} ms", f"{f3['proc']['cpu_ms']:.1f} ms"])
    rows.append(["-c 3 to 127.0.0.1: peak RSS", f"{t['proc']['peak_rss_kib']} KiB",
                 f"{p3['proc']['peak_rss_kib']} KiB", f"{f3['proc']['peak_rss_kib']} KiB"])
    rows.append(["-c 3 to 127.0.0.1: replies", f"{t['replies']}/3", f"{p3['replies']}/3",
                 f"{f3['replies']}/3"])
    return table(rows, ["figure", "echoround", "iputils ping", "fping"])


def goals(r):
    """(goal, what, figure, ratio or limit, met) rows for one mode."""
    out = []
    e, p = r["rtt"], r["ping_rtt"]
    ping50 = p["p50"]

    def once(s, n):
        return s["reported"] == n and s["distinct"] == n and s["failed"] == 0

    def rtt_rows(goal, label, s):
        rows = []
        for q, lim in (("rtt_us_p50", 2), ("rtt_us_p99", 10)):
            name = q[-3:]
            if not ping50:
                rows.append((goal, f"RTT {name}, {label}", "ping gave no times", "-", False))
                continue
            ratio = s[q] / ping50
            rows.append((goal, f"RTT {name}, {label} vs ping p50",
                         f"{s[q]:.0f} vs {ping50:.0f} µs", f"{ratio:.2f}x of {lim}x",
                         ratio <= lim and s["reported"] > 0))
        return rows

    for n in SWEEP_SIZES:
        s = r["sweep"][n]
        out.append(("0", f"every target once, N={n:,}", share(s["reported"], n) +
                    unanswered(s["proc"]), f"{s['reported'] / n:.3f} of 1", once(s, n)))
    for n in SWEEP_SIZES:
        out += rtt_rows("1", f"N={n:,}", r["sweep"][n])
    # Replies the kernel never sent do not count against the pinger.
    all_counted = e["reported"] + e["proc"]["kernel_unanswered"] >= RTT_CYCLES
    for key, q, lim in (("p50", "rtt_us_p50", 1.1), ("p90", "rtt_us_p90", 1.25)):
        if p[key]:
            ratio = e[q] / p[key]
            out.append(("2", f"one target, RTT {key} vs ping {key}", f"{e[q]:.0f} vs {p[key]:.0f} µs",
                        f"{ratio:.2f}x of {lim}x", ratio <= lim and all_counted))
        else:
            out.append(("2", f"one target, RTT {key} vs ping {key}", "ping gave no times", "-", False))
    for n, fn, lim in ((1000, 1000, 1.0), (10000, 10000, 1.0), (65536, FPING_LIMIT, 0.8)):
        s, f = r["sweep"][n], r["fping"][fn]
        if f["refusal"] or not f["proc"]["cpu_ms"]:
            out.append(("3", f"CPU, N={n:,} vs fping", "fping gave no figure", "-", False))
            continue
        ratio = s["cpu_ms_total"] / f["proc"]["cpu_ms"]
        out.append(("3", f"CPU, N={n:,} vs fping {fn:,}",
                    f"{s['cpu_ms_total']:.0f} vs {f['proc']['cpu_ms']:.0f} ms",
                    f"{ratio:.2f}x of {lim}x", ratio <= lim))
    s, f = r["sweep"][65536], r["fping"][FPING_LIMIT]
    rss = s["peak_rss_mib"] * 1024 * 1024
    frss = f["proc"]["peak_rss_kib"] * 1024
    out.append(("4", "peak RSS, 65,536 vs fping 65,535", f"{rss / MB:.1f} vs {frss / MB:.1f} MB",
                f"{rss / frss:.2f}x of 0.75x" if frss else "-", bool(frss) and rss <= 0.75 * frss))
    m = r["million"]
    out.append(("5", f"every target once, N={MILLION:,}", share(m["reported"], MILLION) +
                unanswered(m["proc"]), f"{m['reported'] / MILLION:.3f} of 1", once(m, MILLION)))
    out.append(("5", "send step, 1,048,576", f"{m['send_ms_median']:.0f} ms",
                f"{m['send_ms_median'] / 2000:.2f} of 2000 ms", m["send_ms_median"] <= 2000))
    out += rtt_rows("5", f"N={MILLION:,}", m)
    mrss = m["peak_rss_mib"] * 1024 * 1024
    out.append(("5", "peak RSS, 1,048,576", f"{mrss / MB:.1f} MB",
                f"{mrss / (320 * MB):.2f} of 320 MB", mrss <= 320 * MB))
    i = r["idle"]
    out.append(("6", "CPU of an idle cycle", f"{i['cpu_ms_per_cycle']:.2f} ms",
                f"{i['cpu_ms_per_cycle'] / 0.5:.2f} of 0.5 ms",
                i["cpu_ms_per_cycle"] <= 0.5 and i["reported"] == 0 and i["failed"] == 0))
    t, p3 = r["tool"], r["ping3"]
    pcpu = p3["proc"]["cpu_ms"]
    out.append(("6", "tool -c 3: CPU vs ping -c 3",
                f"{t['proc']['cpu_ms']:.1f} vs {pcpu:.1f} ms",
                f"{t['proc']['cpu_ms'] / pcpu:.2f}x of 1.5x" if pcpu else "ping used no CPU",
                t["proc"]["cpu_ms"] <= 1.5 * max(pcpu, 0.0) and t["replies"] == 3 and t["finished"]))
    return out


def environment(bench):
    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return "?"
    ping_v = sh("ping", "-V", check=False).splitlines()[:1]
    fping_v = subprocess.run(["fping", "-v"], capture_output=True, text=True).stdout.strip()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rev = sh("git", "-C", repo, "rev-parse", "--short", "HEAD", check=False).strip() or "?"
    if sh("git", "-C", repo, "status", "--porcelain", "echoround", check=False).strip():
        rev += " with uncommitted changes in echoround/"
    return [
        f"echoround {rev}, built in {bench.build}",
        f"kernel {os.uname().release}, {os.cpu_count()} CPUs, load {read('/proc/loadavg')}",
        f"net.core.rmem_max {read('/proc/sys/net/core/rmem_max')}, "
        f"rmem_default {read('/proc/sys/net/core/rmem_default')} (left as they are)",
        f"{ping_v[0] if ping_v else 'ping ?'}; {fping_v}",
        "loopback figures: " + ("host namespace" if bench.host_ns else
                                f"namespace {bench.ns} made by this run") +
        f"; silent target {SILENT_TARGET}: veth link in namespace {bench.ns}",
        f"every figure of a program is its own: CPU and peak RSS from wait4(2) through "
        f"runstat (floor about 1 MiB: its own forked image)",
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build folder (default: build)")
    ap.add_argument("--modes", default="root,capnetraw",
                    help="comma-separated: root, capnetraw (default: both)")
    ap.add_argument("--host-ns", action="store_true",
                    help="take the loopback figures in the host's network namespace")
    ap.add_argument("--json", help="also write all figures to this file")
    args = ap.parse_args()
    modes = [m for m in args.modes.split(",") if m]
    if any(m not in MODE_TEXT for m in modes):
        ap.error(f"--modes: each of {', '.join(MODE_TEXT)}")
    if os.geteuid() != 0:
        print("compare.py needs root: it makes a network namespace and sets file capabilities",
              file=sys.stderr)
        return 1

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    bench = Bench(args)
    results = {}
    try:
        bench.setup(modes)
        env = environment(bench)
        for mode in modes:
            print(f"measuring as {MODE_TEXT[mode]} ...", file=sys.stderr, flush=True)
            results[mode] = bench.measure(mode)
    except Failure as e:
        print(f"compare.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("compare.py: interrupted", file=sys.stderr)
        return 130
    finally:
        bench.teardown()

    print("echoround vs iputils ping and fping")
    for line in env:
        print("  " + line)
    for mode in modes:
        r = results[mode]
        print(f"\n== Figures, mode: {MODE_TEXT[mode]} ==")
        if "nocap_check" in r:
            print(f"  (check: the same cycle_bench without the file capability: {r['nocap_check']})")
        print(figures_table(r))

    print("\n== Goals ==")
    per_mode = {m: goals(results[m]) for m in modes}
    rows = []
    all_met = True
    for i, (goal, what, *_rest) in enumerate(per_mode[modes[0]]):
        row = [goal, what]
        for m in modes:
            _, _, fig, ratio, met = per_mode[m][i]
            all_met &= met
            row.append(f"{fig}, {ratio}: {'met' if met else 'MISSED'}")
        rows.append(row)
    print(table(rows, ["goal", "what"] + [MODE_TEXT[m] for m in modes]))
    missed = sorted({g for m in modes for g, _, _, _, met in per_mode[m] if not met})
    print("\nall goals met" if all_met else f"\ngoals missed: {', '.join(missed)}")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"environment": env, "results": results}, f, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
