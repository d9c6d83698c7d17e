#!/usr/bin/env python3
"""What a small cycle costs next to iputils ping, in CPU time.

  1. The tool: `echoround -host 127.0.0.1 -c COUNT` and `ping -c COUNT 127.0.0.1`, run
     side by side (the same moment, the same load) ROUNDS times; the CPU time (user plus
     system) of each from wait4(2), through bench/runstat. Goal: the tool at most 1.5x
     ping.
  2. The exporter (--exporter SECONDS): one group of one target (127.0.0.1) every second
     next to `ping -i 1 127.0.0.1`, both started together; after a warm-up, the CPU time
     each spends over SECONDS, from the schedstat of all their threads (nanoseconds, so
     that neither's start-up counts). Goal: the exporter at most 1.5x ping, by the median
     of the rounds' ratios.

Everything runs in a network namespace that this script makes (loopback up) and removes
again. Needs root. Prints the figures and the ratios.

  small_cycle_cpu.py [--build DIR] [--count N] [--rounds N] [--exporter SECONDS]
                     [--exporter-rounds N] [--no-tool] [--against DIR] [--floor SECONDS]

  3. The floor (--floor SECONDS): bench/syscall_floor's bare system calls, no library,
     next to `ping -i 1`: a wake-up a second, a ping-like round (one socket kept open,
     one wake-up), and a cycle's calls (socket opened and closed, the window's end and
     the next start: two wake-ups). What the exporter cannot go below on this machine.
     Two variants show what each part costs: the socket kept open (kept), and the window
     ended once the reply is in (early: one wake-up).

With --against DIR the exporter's rounds run this build's exporter and DIR's side by side,
each in a namespace of its own, with ping in a third, and give the two builds' ratio.

With --exporter-rounds N the exporter's comparison runs N times, each with a new exporter
and ping; each round also shows the CPU of each exporter thread, and the summary gives
the medians.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def runstat(build, ns, out, argv):
    return subprocess.Popen([os.path.join(build, "bench", "runstat"), "-netns", "/run/netns/" + ns,
                             "-o", out, "--"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tool_vs_ping(build, ns, tmp, count, rounds):
    tool = os.path.join(build, "echoround")
    pings, tools = [], []
    for r in range(rounds):
        po, to = os.path.join(tmp, "ping.json"), os.path.join(tmp, "tool.json")
        a = runstat(build, ns, po, ["ping", "-c", str(count), "127.0.0.1"])
        b = runstat(build, ns, to, [tool, "-host", "127.0.0.1", "-c", str(count)])
        a.wait()
        b.wait()
        with open(po) as f:
            p = json.load(f)
        with open(to) as f:
            t = json.load(f)
        if p["status"] != 0 or t["status"] != 0:
            raise SystemExit("round %d: ping exited %d, echoround %d" % (r, p["status"], t["status"]))
        pings.append(p["cpu_ms"])
        tools.append(t["cpu_ms"])
        print("round %d: ping %.2f ms, echoround %.2f ms, %.2fx" % (r + 1, p["cpu_ms"], t["cpu_ms"],
                                                                   t["cpu_ms"] / p["cpu_ms"]))
    mp, mt = statistics.median(pings), statistics.median(tools)
    print("| -c %d to 127.0.0.1 | ping | echoround | ratio |" % count)
    print("| --- | --- | --- | --- |")
    print("| CPU ms, median of %d | %.2f | %.2f | %.2fx |" % (rounds, mp, mt, mt / mp))
    print("| CPU ms, range | %.2f-%.2f | %.2f-%.2f | |" % (min(pings), max(pings), min(tools), max(tools)))
    print("goal: echoround at most 1.5x ping: %s" % ("met" if mt <= 1.5 * mp else "NOT met"))


def cpu_ns(pid):
    """The CPU time of every thread that |pid| has now, in ns."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def thread_cpu_ns(pid):
    """The CPU time of each thread that |pid| has now, in ns, by thread id and name."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[tid] = (name, int(f.read().split()[0]))
        except OSError:
            pass  # a thread that ended meanwhile
    return out


def exporter_round(build, ns, tmp, seconds, warmup=5):
    """One round: the exporter and ping started together; their CPU over |seconds|."""
    cfg = os.path.join(tmp, "one.yml")
    with open(cfg, "w") as f:
        f.write("groups:\n  - {name: one, interval: 1s, hosts: [127.0.0.1]}\n")
    enter = ["ip", "netns", "exec", ns]
    exporter = subprocess.Popen(enter + [os.path.join(build, "echoround-exporter"),
                                         "--config.file=" + cfg,
                                         "--web.listen-address=127.0.0.1:0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ping = subprocess.Popen(enter + ["ping", "-i", "1", "127.0.0.1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(warmup)
        n0 = threads(exporter.pid)
        e0, p0, t0 = thread_cpu_ns(exporter.pid), cpu_ns(ping.pid), time.monotonic()
        most = n0
        while time.monotonic() - t0 < seconds:
            time.sleep(0.5)
            most = max(most, threads(exporter.pid))
        e1, p1, t1 = thread_cpu_ns(exporter.pid), cpu_ns(ping.pid), time.monotonic()
        n1 = threads(exporter.pid)
    finally:
        for proc in (exporter, ping):
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=20)
    per_thread = {}
    for tid, (name, ns1) in e1.items():
        spent = ns1 - e0.get(tid, (name, 0))[1]
        if spent > 0:
            per_thread["%s/%s" % (name, tid)] = spent / 1e6
    e = sum(per_thread.values())
    return t1 - t0, (p1 - p0) / 1e6, e, per_thread, (n0, n1, most)


def exporter_vs_ping(build, ns, tmp, seconds, rounds):
    pings, exporters, ratios = [], [], []
    for r in range(rounds):
        load = os.getloadavg()[0]
        span, p, e, per_thread, (n0, n1, most) = exporter_round(build, ns, tmp, seconds)
        pings.append(p)
        exporters.append(e)
        ratios.append(e / p)
        busiest = ", ".join("%s %.2f" % (k, v) for k, v in sorted(per_thread.items(), key=lambda kv: -kv[1]))
        print("exporter round %d (load %.1f, %.0f s): ping %.2f ms, exporter %.2f ms, %.2fx; "
              "threads %d/%d/%d most; by thread: %s" % (r + 1, load, span, p, e, e / p, n0, n1, most, busiest))
    mp, me, mr = statistics.median(pings), statistics.median(exporters), statistics.median(ratios)
    print("| over %d s, one target every second | ping -i 1 | echoround-exporter | ratio |" % seconds)
    print("| --- | --- | --- | --- |")
    print("| CPU ms, median of %d | %.2f | %.2f | %.2fx (median of the rounds' ratios) |" % (rounds, mp, me, mr))
    print("| CPU ms, range | %.2f-%.2f | %.2f-%.2f | %.2f-%.2fx |" % (min(pings), max(pings), min(exporters),
                                                             max(exporters), min(ratios), max(ratios)))
    print("| CPU ms a second, medians | %.3f | %.3f | |" % (mp / seconds, me / seconds))
    print("goal: the exporter at most 1.5x ping: %s" % ("met" if mr <= 1.5 else "NOT met"))


def floor_vs_ping(build, seconds):
    """The bare system calls of a cycle (bench/syscall_floor) next to ping -i 1.

    Each loop runs in a network namespace of its own (a raw socket sees every echo reply
    of its namespace), all four at the same time, so that they meet the same load.
    """
    runs = [("wake", [os.path.join(build, "bench", "syscall_floor"), "wake", str(seconds)]),
            ("ping-like", [os.path.join(build, "bench", "syscall_floor"), "ping", str(seconds)]),
            ("cycle", [os.path.join(build, "bench", "syscall_floor"), "cycle", str(seconds)]),
            ("kept", [os.path.join(build, "bench", "syscall_floor"), "kept", str(seconds)]),
            ("early", [os.path.join(build, "bench", "syscall_floor"), "early", str(seconds)])]
    names, procs = [], []
    try:
        for i, (what, argv) in enumerate(runs + [("ping -i 1", None)]):
            name = "erfloor%d-%d" % (os.getpid(), i)
            sh("ip", "netns", "add", name)
            names.append(name)
            sh("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")
        for (what, argv), name in zip(runs, names):
            procs.append((what, subprocess.Popen(["ip", "netns", "exec", name] + argv,
                                                 stdout=subprocess.PIPE, text=True)))
        ping = subprocess.Popen(["ip", "netns", "exec", names[-1], "ping", "-i", "1", "127.0.0.1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(2)
            p0 = cpu_ns(ping.pid)
            time.sleep(seconds)
            p1 = cpu_ns(ping.pid)
        finally:
            ping.send_signal(signal.SIGTERM)
            ping.wait(timeout=20)
        figures = {}
        for what, proc in procs:
            out, _ = proc.communicate(timeout=seconds + 30)
            if proc.returncode != 0:
                raise SystemExit("syscall_floor %s exited %d" % (what, proc.returncode))
            figures[what] = json.loads(out)["cpu_us_per_second"]
    finally:
        for what, proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for name in names:
            sh("ip", "netns", "del", name, check=False)
    ping_us = (p1 - p0) / 1e3 / seconds
    print("| over %d s, one round a second | CPU us a second | against ping -i 1 |" % seconds)
    print("| --- | --- | --- |")
    print("| ping -i 1 | %.1f | 1.00x |" % ping_us)
    for what in ("wake", "ping-like", "cycle", "kept", "early"):
        print("| syscall_floor %s | %.1f | %.2fx |" % (what, figures[what], figures[what] / ping_us))


def paired_exporters(build, other, seconds, rounds, warmup=5):
    """This build's exporter and |other|'s, each with one group of one target every
    second in a namespace of its own, started together with ping -i 1 in a third: the
    same moments and load for all three, so that the two builds' figures compare even
    where load moves single rounds by more than their difference."""
    ratios = []
    for r in range(rounds):
        names, procs = [], []
        try:
            with tempfile.TemporaryDirectory(prefix="small-cycle-pair-") as tmp:
                cfg = os.path.join(tmp, "one.yml")
                with open(cfg, "w") as f:
                    f.write("groups:\n  - {name: one, interval: 1s, hosts: [127.0.0.1]}\n")
                for i in range(3):
                    name = "erpair%d-%d" % (os.getpid(), i)
                    sh("ip", "netns", "add", name)
                    names.append(name)
                    sh("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")
                for name, b in zip(names, (build, other)):
                    procs.append(subprocess.Popen(
                        ["ip", "netns", "exec", name, os.path.join(b, "echoround-exporter"),
                         "--config.file=" + cfg, "--web.listen-address=127.0.0.1:0"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                procs.append(subprocess.Popen(["ip", "netns", "exec", names[2], "ping", "-i", "1",
                                               "127.0.0.1"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                time.sleep(warmup)
                before = [cpu_ns(p.pid) for p in procs]
                time.sleep(seconds)
                after = [cpu_ns(p.pid) for p in procs]
        finally:
            for p in procs:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=20)
            for name in names:
                sh("ip", "netns", "del", name, check=False)
        this, that, ping = [(a - b) / 1e3 / seconds for a, b in zip(after, before)]
        ratios.append(this / that)
        print("pair round %d (load %.1f): this build %.1f us/s, other %.1f us/s, ping %.1f us/s; "
              "this/other %.2f, this/ping %.2fx, other/ping %.2fx"
              % (r + 1, os.getloadavg()[0], this, that, ping, this / that, this / ping, that / ping))
    print("this build against the other: median %.2f (%.2f-%.2f) over %d rounds"
          % (statistics.median(ratios), min(ratios), max(ratios), rounds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--exporter", type=int, default=0, metavar="SECONDS")
    ap.add_argument("--exporter-rounds", type=int, default=1, metavar="N")
    ap.add_argument("--no-tool", action="store_true", help="the exporter's rounds only")
    ap.add_argument("--against", metavar="DIR",
                    help="with --exporter: also run DIR's exporter next to this build's, "
                         "rounds in pairs")
    ap.add_argument("--floor", type=int, default=0, metavar="SECONDS",
                    help="also the bare system calls of a cycle next to ping -i 1")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root (network namespaces, raw sockets)")
    build = os.path.abspath(args.build)
    ns = "ersmall%d" % os.getpid()
    sh("ip", "netns", "add", ns)
    try:
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        print("load average %.1f" % os.getloadavg()[0])
        with tempfile.TemporaryDirectory(prefix="small-cycle-") as tmp:
            if not args.no_tool:
                tool_vs_ping(build, ns, tmp, args.count, args.rounds)
            if args.exporter:
                if args.against:
                    paired_exporters(build, os.path.abspath(args.against), args.exporter,
                                     args.exporter_rounds)
                else:
                    exporter_vs_ping(build, ns, tmp, args.exporter, args.exporter_rounds)
        if args.floor:
            floor_vs_ping(build, args.floor)
    finally:
        sh("ip", "netns", "del", ns, check=False)


if __name__ == "__main__":
    sys.exit(main())
