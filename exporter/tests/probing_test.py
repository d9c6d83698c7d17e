#!/usr/bin/env python3
"""How the daemon probes: what counts as a reply, and what a cycle needs.

- Late replies: a host that answers every request after the timeout (in the next
  cycle's window) gets no replies and no round trips, only late replies; the map shows
  the cell as late, its history with late cycles, never as fast.
- Targets: an IPv4 prefix leaves out its network and broadcast addresses; a group with
  all_addresses pings every address of a name (through the test's DNS server), another
  group only the first; the reload's log line counts the new targets.
- Shared cycles: 300 groups of one target each, with the same settings, run on a
  handful of threads (one Pinger), each group with its own series, all replying; a
  target in two groups counts in both; a group with settings of its own gets a cycle of
  its own.
- Target limit: a configuration over --targets.max is refused at start (exit 1) and at
  reload (the running one stays).
- Health: each group's last cycle as a gauge (1 for a group that works, 0 for one whose
  cycles fail and for one whose only name has no address); the name's series with
  ip="" and no request; the start's log line names the socket kind and why.
- Open files: started with a soft limit below the hard one, the daemon raises it and
  many groups' cycles all succeed; a configuration that needs more descriptors than the
  hard limit allows is refused at start (exit status 1) and at reload (the running one
  stays).

- Descriptors of large cycles: 12 groups of 2,046 targets each, with datagram sockets
  and settings of their own: each cycle writes through 8 lanes, a socket and a
  receiver's wake-up descriptor each. Started at exactly the limit the check asks for
  (its refusal below says how many), every cycle succeeds, and the descriptors held at
  once stay within it.

Needs prlimit(1) from util-linux for the last two parts.

Needs root (namespaces, raw sockets).

  probing_test.py EXPORTER_BINARY
"""
import json
import os
import re
import shutil
import signal
import sys
import time

import harness as h
from reload_test import dns_server

HERE = os.path.dirname(os.path.abspath(__file__))
DELAYED_ECHO = os.path.join(HERE, "delayed_echo.py")


def metrics(e):
    return h.parse_metrics(e.get("/metrics")[2])


def of_ip(samples, name, ip):
    return h.value(samples, name, ip=ip)


def late_of(samples, ip):
    """The target's late replies; None while it has no series (it never had one)."""
    vals = [v for n, l, v in samples if n == "echoround_late_replies_total" and l.get("ip") == ip]
    h.check(len(vals) <= 1, "%d late series of %s" % (len(vals), ip))
    return vals[0] if vals else None


def check_late_replies(binary, tmp, here):
    peer = h.link_with_peer(here)
    h.sh(*peer.exec_argv(["sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"]))
    # Every reply 600 ms late: after the 200 ms window, inside the next cycle's.
    late = h.Process(peer.exec_argv([sys.executable, DELAYED_ECHO, "--delay", "0.6",
                                     "--seconds", "60"]), os.path.join(tmp, "late.log"))
    late.wait_for("^answering$")
    e = h.exporter_with_config(binary, tmp, """groups:
  - {name: g, hosts: [192.0.2.2, 127.0.0.1], interval: 500ms, timeout: 200ms}
""", "late")
    h.wait_until("four late cycles", lambda: (late_of(metrics(e), "192.0.2.2") or 0) >= 4)
    s = metrics(e)
    for name, want in (("echoround_replies_total", 0), ("echoround_rtt_seconds_count", 0)):
        h.check(of_ip(s, name, "192.0.2.2") == want, "%s of the late host: %s" % (
            name, of_ip(s, name, "192.0.2.2")))
    # The prompt host never had a late reply: no late series at all.
    h.check(of_ip(s, "echoround_replies_total", "127.0.0.1") >= 4 and late_of(s, "127.0.0.1") is None,
            "the prompt host's figures")
    requests = of_ip(s, "echoround_requests_total", "192.0.2.2")
    h.check(late_of(s, "192.0.2.2") <= requests,
            "more late replies than requests")
    h.check(h.value(s, "echoround_foreign_replies_total", group="g") >= 4, "group's late replies")
    m = json.loads(e.get("/map.json")[2])["groups"][0]
    cell = m["ip"].index("192.0.2.2")
    history = json.loads(e.get("/map.json?group=g&cell=%d" % cell)[2])["history"]
    # -2: a late reply; the first cycle may have had none yet.
    h.check(m["state"][cell] == "t" and history.count(-2) >= 4 and set(history) <= {-1, -2},
            "map cell of the late host: state %s, history %s" % (m["state"][cell], history))
    other = m["ip"].index("127.0.0.1")
    h.check(m["state"][other] in "foSs", "map cell of the prompt host: %s" % m["state"][other])
    e.stop_cleanly()
    late.stop()


def check_targets(binary, tmp, ns):
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    ns.write_etc("nsswitch.conf", "hosts: files dns\n")
    ns.write_etc("hosts", "127.0.0.1 localhost\n")
    dns_server(ns, tmp, {"multi.test": {"a": ["127.0.0.7", "127.0.0.8"], "aaaa": ["::1"]}}, 1)
    cfg = os.path.join(tmp, "targets.yml")
    h.write_file(cfg, """groups:
  - {name: every, hosts: [multi.test, 127.4.0.0/30], all_addresses: true, interval: 300ms}
  - {name: first, hosts: [multi.test], interval: 300ms}
""")
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "targets.log"),
                   prefix=ns.exec_argv([]))

    def replied(group):
        return {(l["host"], l["ip"]) for n, l, v in metrics(e)
                if n == "echoround_replies_total" and l["group"] == group and v > 0}
    want = {("multi.test", "127.0.0.7"), ("multi.test", "127.0.0.8"), ("multi.test", "::1"),
            ("127.4.0.0/30", "127.4.0.1"), ("127.4.0.0/30", "127.4.0.2")}
    h.wait_until("replies of every address", lambda: replied("every") == want)
    requested = lambda group: {(l["host"], l["ip"]) for n, l, v in metrics(e)
                               if n == "echoround_requests_total" and l["group"] == group}
    h.check(requested("every") == want, "every: %s" % requested("every"))
    first = requested("first")
    h.check(len(first) == 1 and first <= want, "first: %s" % first)

    # A reload to 2 + 14 + 1 targets: the log line counts them, not the targets before.
    h.write_file(cfg, """groups:
  - {name: every, hosts: [127.4.0.0/30, 127.5.0.0/28], interval: 300ms}
  - {name: first, hosts: [multi.test], interval: 300ms}
""")
    e.signal(signal.SIGHUP)
    e.wait_for(r'msg="configuration reloaded" groups=2 targets=17$')
    e.stop_cleanly()


def check_health(binary, tmp, ns):
    # No server at that address: every lookup fails.
    ns.write_etc("resolv.conf", "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n")
    cfg = os.path.join(tmp, "health.yml")
    h.write_file(cfg, """groups:
  - {name: works, hosts: [127.0.0.1], interval: 300ms}
  - {name: nodev, hosts: [127.0.0.1], interval: 300ms, interface: erxnodev0}
  - {name: names, hosts: [gone.test], interval: 300ms}
""")
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "health.log"), prefix=ns.exec_argv([]))
    ok = lambda s: {l["group"]: v for n, l, v in s if n == "echoround_group_last_cycle_ok"}
    h.wait_until("the works group's cycles", lambda: ok(metrics(e)).get("works") == 1)
    s = metrics(e)
    h.check(ok(s) == {"works": 1, "nodev": 0, "names": 0}, "last cycle: %s" % ok(s))
    gone = [(n, l["ip"], v) for n, l, v in s if l.get("host") == "gone.test" and
            n in ("echoround_requests_total", "echoround_replies_total")]
    h.check(sorted(gone) == [("echoround_replies_total", "", 0), ("echoround_requests_total", "", 0)], str(gone))
    h.check('level=info msg="ICMP sockets" sockets=raw_then_datagram kind=raw '
            'why="raw ICMP sockets open (root or CAP_NET_RAW)"' in h.log_lines(e.text()), e.text())
    e.stop_cleanly()


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def check_shared_cycles(binary, tmp):
    groups = "".join("  - {name: s%d, hosts: [127.2.%d.%d], interval: 300ms, labels: {n: \"%d\"}}\n" % (
        i, i // 250, i % 250 + 1, i) for i in range(300))
    e = h.exporter_with_config(binary, tmp, "groups:\n" + groups + """  - {name: twin, hosts: [127.2.0.1], interval: 300ms}
  - {name: own, hosts: [127.2.0.1], interval: 300ms, ttl: 9}
""", "shared")
    h.wait_until("three replies in every group", lambda: (lambda r: len(r) == 302 and min(r) >= 3)(
        [v for n, l, v in metrics(e) if n == "echoround_replies_total"]))
    s = metrics(e)
    labels = {(l["group"], l["ip"], l.get("n")) for n, l, v in s if n == "echoround_replies_total"}
    h.check(("s7", "127.2.0.8", "7") in labels and ("twin", "127.2.0.1", None) in labels and
            ("own", "127.2.0.1", None) in labels, "series: %s" % sorted(labels)[:5])
    # Per group: requests match replies (no loss on loopback), and the group counts its
    # cycles; the shared cycle shows the same count in every group of the set.
    for n, l, v in s:
        if n == "echoround_requests_total":
            got = h.value(s, "echoround_replies_total", group=l["group"], ip=l["ip"])
            h.check(v - got <= 1, "%s lost %d of %d" % (l["group"], v - got, v))
    h.check(not [1 for n, l, v in s if n == "echoround_cycle_failures_total"], e.text())
    # Two Pingers' cycles (the shared one, "own"), the HTTP server and the resolver: a
    # handful of threads, not one per group.
    h.check(threads_of(e.proc.pid) < 20, "%d threads" % threads_of(e.proc.pid))
    e.stop_cleanly()


def check_target_limit(binary, tmp):
    cfg = os.path.join(tmp, "limit.yml")
    h.write_file(cfg, "groups:\n  - {name: big, hosts: [127.6.0.0/24], interval: 300ms}\n")
    p = h.Process([binary, "--web.listen-address=127.0.0.1:0", "--targets.max=100", "--config.file=" + cfg],
                  os.path.join(tmp, "limit-start.log"))
    h.check(p.wait(15) == 1, "over the limit at start: exit %s:\n%s" % (p.proc.returncode, p.text()))
    h.check('msg="cannot load the configuration" err="the configuration has 254 targets, more than '
            '--targets.max=100"' in p.text(), p.text())
    h.write_file(cfg, "groups:\n  - {name: big, hosts: [127.6.0.0/26], interval: 300ms}\n")
    e = h.Exporter(binary, ["--targets.max=100", "--config.file=" + cfg], os.path.join(tmp, "limit.log"))
    h.write_file(cfg, "groups:\n  - {name: big, hosts: [127.6.0.0/24], interval: 300ms}\n")
    e.signal(signal.SIGHUP)
    e.wait_for(r'msg="reload failed; keeping the running configuration" err="the configuration has 254 '
               r'targets, more than --targets.max=100"')
    s = metrics(e)
    h.check(h.value(s, "echoround_targets", group="big") == 62 and
            h.value(s, "echoround_config_last_reload_successful") == 0, "after the refused reload")
    e.stop_cleanly()


def many_groups(n):
    """|n| groups with settings of their own (a TTL each), both families each."""
    return "groups:\n" + "".join(
        "  - {name: g%d, hosts: [127.1.%d.%d, \"::1\"], interval: 300ms, ttl: %d}\n" % (i, i // 250, i % 250 + 1, i % 255 + 1)
        for i in range(n))


def check_open_files(binary, tmp):
    # 40 groups: 160 descriptors in their cycles, more than a soft limit of 128.
    cfg = os.path.join(tmp, "files.yml")
    h.write_file(cfg, many_groups(40))
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "files.log"),
                   prefix=["prlimit", "--nofile=128:1024", "--"])
    h.check("open_files=1024" in e.text(), "limit not raised:\n" + e.text())
    with open("/proc/%d/limits" % e.proc.pid) as f:
        line = [l for l in f if l.startswith("Max open files")][0]
    h.check(line.split()[3:5] == ["1024", "1024"], line)
    h.wait_until("three cycles of every group", lambda: all(
        v >= 3 for n, l, v in metrics(e) if n == "echoround_cycles_total"))
    s = metrics(e)
    h.check(not [1 for n, l, v in s if n == "echoround_cycle_failures_total"],
            "failed cycles:\n" + e.text())
    replied = [v for n, l, v in s if n == "echoround_replies_total"]
    h.check(len(replied) == 80 and min(replied) >= 2, "replies: %s" % replied)

    # Over the limit at reload: refused, the running configuration stays.
    h.write_file(cfg, many_groups(300))
    e.signal(signal.SIGHUP)
    e.wait_for(r'msg="reload failed; keeping the running configuration" err="the '
               r'configuration\'s cycles need up to \d+ open files, more than the limit of 1024 ')
    h.check(len([1 for n, l, v in metrics(e) if n == "echoround_cycles_total"]) == 40,
            "the refused configuration was applied")
    e.stop_cleanly()

    # Over the hard limit at start: refused with the reason.
    h.write_file(cfg, many_groups(40))
    p = h.Process(["prlimit", "--nofile=128:128", "--", binary, "--web.listen-address=127.0.0.1:0",
                   "--config.file=" + cfg], os.path.join(tmp, "over.log"))
    rc = p.wait(15)
    h.check(rc == 1, "over the limit: exit status %s:\n%s" % (rc, p.text()))
    h.check(" msg=\"cannot load the configuration\" err=\"the configuration's cycles need up to "
            in p.text() and "more than the limit of 128 (raise LimitNOFILE" in p.text(), p.text())


def big_groups(n):
    """|n| groups of a /21 each (2,046 targets: the send step's 8 lanes), datagram
    sockets, settings of their own (a TTL each)."""
    return "groups:\n" + "".join(
        "  - {name: d%d, hosts: [127.9.%d.0/21], interval: 2s, timeout: 1s, sockets: datagram, ttl: %d,"
        " histogram: none, counters: group}\n"
        % (i, i * 8, i + 1) for i in range(n))


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except FileNotFoundError:
        return 0


def check_cycle_descriptors(binary, tmp, ns):
    h.sh("sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647")
    cfg = os.path.join(tmp, "lanes.yml")
    h.write_file(cfg, big_groups(12))
    p = h.Process(["prlimit", "--nofile=64:64", "--", binary, "--web.listen-address=127.0.0.1:0",
                   "--config.file=" + cfg], os.path.join(tmp, "lanes-refused.log"))
    h.check(p.wait(15) == 1, "refused: exit %s:\n%s" % (p.proc.returncode, p.text()))
    m = re.search(r"cycles need up to (\d+) open files", p.text())
    h.check(m is not None, p.text())
    need = int(m.group(1))
    # Each cycle: 8 datagram sockets and their 8 wake-up descriptors.
    h.check(need >= 12 * 16, "the check counts %d descriptors" % need)
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "lanes.log"),
                   prefix=["prlimit", "--nofile=%d:%d" % (need, need), "--"])
    most = 0
    deadline = time.time() + 120
    while time.time() < deadline:
        most = max(most, open_fds(e.proc.pid))
        s = metrics(e)
        if min(v for n, l, v in s if n == "echoround_cycles_total") >= 3:
            break
        time.sleep(0.05)
    s = metrics(e)
    h.check(not [1 for n, l, v in s if n == "echoround_cycle_failures_total"], "failed cycles:\n" + e.text())
    h.check(most <= need, "%d descriptors open at once, more than the %d counted" % (most, need))
    h.check(most >= 12 * 8, "only %d descriptors open at once: the cycles did not use their lanes" % most)
    e.stop_cleanly()


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-probing-")
    here = h.own_namespace()
    check_late_replies(binary, tmp, here)
    check_targets(binary, tmp, here)
    check_shared_cycles(binary, tmp)
    check_health(binary, tmp, here)
    check_target_limit(binary, tmp)
    if shutil.which("prlimit") is None:
        h.skip("needs prlimit(1) from util-linux to start the exporter with a low limit")
    check_open_files(binary, tmp)
    check_cycle_descriptors(binary, tmp, here)


if __name__ == "__main__":
    h.main(test)
