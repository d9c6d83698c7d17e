#!/usr/bin/env python3
"""Reload and shutdown of the running daemon, and host names.

- SIGHUP with a changed configuration: targets and groups added and removed, the kept
  targets' counters go on; a faulty configuration is logged and the running one kept.
- A reload whose file is missing, empty, only comments, a directory, a FIFO, /dev/zero or
  larger than the size bound is faulty: one log line with the reason, the gauge at 0, the
  running targets stay, and the main thread is never blocked (the next reload works).
- SIGTERM during a long cycle ends the process at once (the cycle is cut short).
- Names, through a test DNS server in the test's namespace (its own resolv.conf): a name
  that resolves is pinged; one that does not is logged, counted and tried again, and is
  pinged once the server knows it; a name whose address changes follows it.
- Lookups do not queue behind each other: five names whose server never answers, ahead
  of a good one, and the good one is resolved and pinged within a few seconds; SIGTERM
  while lookups hang still ends the process. 40 silent names fail at the lookup
  deadline, the good one behind them resolves at once, and a silent name is asked again
  after the resolve interval, not sooner.
- The hosts file and DNS in the order of nsswitch.conf's hosts line.
- 60 reloads that move a group to another shared Pinger and back cost the unchanged
  group of the set no cycle.

Needs root (namespaces, raw sockets, port 53 in the namespace).

  reload_test.py EXPORTER_BINARY
"""
import datetime
import json
import os
import re
import signal
import sys
import time

import harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
DNS_SERVER = os.path.join(HERE, "..", "..", "tests", "dns", "dnsserver.py")


def metrics(e):
    return h.parse_metrics(e.get("/metrics")[2])


def requests_of(samples):
    return {(l["group"], l["ip"]): v for n, l, v in samples if n == "echoround_requests_total"}


def check_reload_and_stop(binary, tmp):
    cfg = os.path.join(tmp, "reload.yml")
    h.write_file(cfg, """groups:
  - {name: g1, hosts: [127.0.0.1, 127.0.0.2], interval: 500ms, timeout: 200ms}
  - {name: g2, hosts: [127.0.0.3], interval: 500ms, timeout: 200ms}
""")
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "reload.log"))
    before = h.wait_until("three cycles", lambda: (lambda r: r if r.get(("g1", "127.0.0.1"), 0) >= 3 else None)(
        requests_of(metrics(e))))
    h.check(set(before) == {("g1", "127.0.0.1"), ("g1", "127.0.0.2"), ("g2", "127.0.0.3")}, str(before))

    h.write_file(cfg, """groups:
  - {name: g1, hosts: [127.0.0.1, 127.0.0.4], interval: 500ms, timeout: 200ms}
  - {name: g3, hosts: [127.0.0.5], interval: 500ms, timeout: 200ms}
""")
    e.signal(signal.SIGHUP)
    e.wait_for(r"msg=\"configuration reloaded\" groups=2 targets=3")
    # A kept group takes its new targets on its own thread, at the end of the cycle it
    # may be in: the series follow within a cycle of the log line, not with it.
    want = {("g1", "127.0.0.1"), ("g1", "127.0.0.4"), ("g3", "127.0.0.5")}
    after = h.wait_until("the reloaded targets", lambda: (lambda r: r if set(r) == want else None)(
        requests_of(metrics(e))), timeout=5)
    h.check(after[("g1", "127.0.0.1")] >= before[("g1", "127.0.0.1")],
            "the kept target's counter went back: %s -> %s" % (before, after))
    samples = metrics(e)
    h.check(h.value(samples, "echoround_config_last_reload_successful") == 1, "reload not successful")
    check_faulty_files(e, cfg, tmp)

    h.write_file(cfg, "groups:\n  - {name: g1, hosts: [127.0.0.1], interval: 1s, timeout: 1s}\n")
    e.signal(signal.SIGHUP)
    want = ("level=error msg=\"reload failed; keeping the running configuration\" err=\"%s:2:59: "
            "groups[0].timeout: must be shorter than the interval (1s)\"" % cfg)
    h.wait_until("the reload error", lambda: want in h.log_lines(e.text()))
    samples = metrics(e)
    h.check(h.value(samples, "echoround_config_last_reload_successful") == 0, "reload marked successful")
    kept = requests_of(samples)
    h.check(set(kept) == set(after), "the faulty configuration changed the targets: %s" % kept)
    h.wait_until("cycles after the failed reload",
               lambda: requests_of(metrics(e))[("g1", "127.0.0.1")] > kept[("g1", "127.0.0.1")])

    # A long cycle: 198.51.100.1 has no route here, and the window is 20 s.
    h.write_file(cfg, "groups:\n  - {name: slow, hosts: [198.51.100.1], interval: 30s, timeout: 20s}\n")
    e.signal(signal.SIGHUP)
    e.wait_for(r"msg=\"configuration reloaded\" groups=1 targets=1")
    time.sleep(1)
    started = time.time()
    e.signal(signal.SIGTERM)
    rc = e.wait(10)
    took = time.time() - started
    h.check(rc == 0, "SIGTERM: exit status %s" % rc)
    h.check(took < 5, "SIGTERM during a 20 s cycle took %.1f s" % took)
    h.check(h.log_lines(e.text())[-2:] == ["level=info msg=stopping signal=SIGTERM",
                                           "level=info msg=stopped"], e.text())
    e.stop_cleanly()  # ended already: checks its log for sanitizer reports


def check_moves_between_pingers(binary, tmp):
    """60 reloads that move one group to a Pinger of its own and back: the group of the
    same set whose settings never change runs every cycle, as does a group that never
    shared; the moving group's counters only go up, each cycle counted once."""
    cfg = os.path.join(tmp, "moves.yml")

    def write(moved):
        h.write_file(cfg, "groups:\n"
                     "  - {name: kept, hosts: [127.0.0.1], interval: 200ms, timeout: 100ms}\n"
                     "  - {name: mover, hosts: [127.0.0.2], interval: 200ms, timeout: 100ms%s}\n"
                     "  - {name: own, hosts: [127.0.0.3], interval: 200ms, timeout: 100ms, ttl: 7}\n"
                     % (", ttl: 9" if moved else ""))

    def figures():
        samples = metrics(e)
        cycles = {l["group"]: v for n, l, v in samples if n == "echoround_cycles_total"}
        return cycles, requests_of(samples)[("mover", "127.0.0.2")]

    write(False)
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "moves.log"))
    h.wait_until("two cycles", lambda: figures()[0].get("kept", 0) >= 2)
    reloaded = lambda: sum("msg=\"configuration reloaded\"" in l for l in h.log_lines(e.text()))
    first, last = figures()
    for i in range(60):
        write(i % 2 == 0)
        e.signal(signal.SIGHUP)
        h.wait_until("reload %d" % (i + 1), lambda: reloaded() >= i + 1)
        time.sleep(0.1)
        _, requests = figures()
        h.check(requests >= last, "reload %d: the moving group's requests went back: %s -> %s" % (i + 1, last, requests))
        last = requests
    time.sleep(0.3)
    end, requests = figures()
    kept, own = end["kept"] - first["kept"], end["own"] - first["own"]
    print("cycles over 60 reloads: kept %d, own %d, mover %d" % (kept, own, end["mover"] - first["mover"]))
    h.check(kept >= own - 1, "the unchanged group lost cycles: %d of the other set's %d" % (kept, own))
    h.check(end["mover"] - first["mover"] <= own + 1,
            "the moving group counted %d cycles while another ran %d" % (end["mover"] - first["mover"], own))
    e.stop_cleanly()


def check_faulty_files(e, cfg, tmp):
    good = open(cfg).read()
    kept = set(requests_of(metrics(e)))

    def replace_with(make):
        if os.path.lexists(cfg):
            if os.path.isdir(cfg) and not os.path.islink(cfg):
                os.rmdir(cfg)
            else:
                os.unlink(cfg)
        if make:
            make()

    def write(text):
        return lambda: h.write_file(cfg, text)

    def sparse():  # 64 MiB and one byte, without writing them
        with open(cfg, "w") as f:
            f.truncate((64 << 20) + 1)

    cases = [
        (None, "no such file"),
        (write(""), "the file is empty"),
        (write("# nothing yet\n\n"), "the file is empty"),
        (lambda: os.mkdir(cfg), "a directory, not a regular file"),
        (lambda: os.mkfifo(cfg), "a FIFO, not a regular file"),
        (lambda: os.symlink("/dev/zero", cfg), "a character device, not a regular file"),
        (sparse, "larger than 64 MiB"),
    ]
    for n, (make, reason) in enumerate(cases):
        replace_with(make)
        before = len(h.log_lines(e.text()))
        e.signal(signal.SIGHUP)
        prefix = "cannot read " if reason != "the file is empty" else ""
        want = ("level=error msg=\"reload failed; keeping the running configuration\" err=\"%s%s: %s\""
                % (prefix, cfg, reason))
        h.wait_until("the reload error for %s" % reason, lambda: want in h.log_lines(e.text())[before:])
        samples = metrics(e)
        h.check(h.value(samples, "echoround_config_last_reload_successful") == 0,
                "%s: reload marked successful" % reason)
        h.check(set(requests_of(samples)) == kept, "%s changed the targets: %s" % (reason, requests_of(samples)))
        lines = [l for l in h.log_lines(e.text())[before:] if "reload" in l]
        h.check(lines == [want], "%s logged: %s" % (reason, lines))
        # The good file back: the next reload succeeds, so nothing blocked the main thread.
        replace_with(write(good))
        reloaded = lambda: sum("msg=\"configuration reloaded\"" in l for l in h.log_lines(e.text()))
        count = reloaded()
        e.signal(signal.SIGHUP)
        h.wait_until("the reload after %s" % reason, lambda: reloaded() > count)
        h.check(h.value(metrics(e), "echoround_config_last_reload_successful") == 1,
                "the reload after %s not successful" % reason)


def dns_server(ns, tmp, zone, n, prefix=()):
    path = os.path.join(tmp, "zone%d.json" % n)
    h.write_file(path, json.dumps(zone))
    p = h.Process(list(prefix) + [sys.executable, DNS_SERVER, path, "127.0.0.1"],
                  os.path.join(tmp, "dns%d.log" % n))
    p.wait_for("^ready")
    return p


def check_names(binary, tmp, ns):
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    ns.write_etc("nsswitch.conf", "hosts: files dns\n")
    ns.write_etc("hosts", "127.0.0.1 localhost\n")
    dns = dns_server(ns, tmp, {"live.test": {"a": ["127.0.0.7"]}}, 1)
    e = h.exporter_with_config(
        binary, tmp, "resolve_interval: 1s\ngroups:\n"
        "  - {name: n, hosts: [live.test, gone.test], interval: 500ms, timeout: 200ms}\n",
        "names", prefix=ns.exec_argv([]))
    e.wait_for(r"^ts=\S+ level=info msg=\"name resolved\" host=live.test ip=127.0.0.7$")
    e.wait_for(r"^ts=\S+ level=warn msg=\"name lookup failed; trying again\" host=gone.test "
               r"err=\"lookup gone.test: name or service not known\" keeping=none$")
    h.wait_until("replies of live.test", lambda: any(
        n == "echoround_replies_total" and l["host"] == "live.test" and l["ip"] == "127.0.0.7" and v > 0
        for n, l, v in metrics(e)))
    failures = lambda: h.value(metrics(e), "echoround_resolve_failures_total", host="gone.test")
    first = failures()
    h.wait_until("a second lookup of gone.test", lambda: failures() > first)
    # The name without an address shows as such: its series with ip="", no request.
    gone = [(l["ip"], v) for n, l, v in metrics(e) if n == "echoround_requests_total" and l["host"] == "gone.test"]
    h.check(gone == [("", 0)], "gone.test without an address: %s" % gone)
    _, _, data = e.get("/map.json")
    errors = json.loads(data)["groups"][0]["errors"]
    h.check(errors.get("1") == "lookup gone.test: name or service not known", "map errors: %s" % errors)

    # The server learns gone.test and moves live.test.
    dns.stop()
    dns_server(ns, tmp, {"live.test": {"a": ["127.0.0.9"]}, "gone.test": {"a": ["127.0.0.8"]}}, 2)
    e.wait_for(r"msg=\"name resolved\" host=gone.test ip=127.0.0.8", timeout=30)
    e.wait_for(r"msg=\"name resolved\" host=live.test ip=127.0.0.9", timeout=30)
    h.wait_until("replies of both names at their new addresses", lambda: {
        (l["host"], l["ip"]) for n, l, v in metrics(e) if n == "echoround_replies_total" and v > 0
    } >= {("gone.test", "127.0.0.8"), ("live.test", "127.0.0.9")})
    ips = {l["ip"] for n, l, v in metrics(e) if n == "echoround_requests_total" and l["host"] == "live.test"}
    h.check(ips == {"127.0.0.9"}, "live.test still has series at %s" % ips)
    e.stop_cleanly()


def check_name_sources(binary, tmp):
    """The hosts file and DNS in the order of the hosts line of nsswitch.conf: the first
    source that has the name gives all of its addresses, and [NOTFOUND=return] after the
    hosts file ends the lookup of a name it lacks."""
    ns = h.Netns()
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    ns.write_etc("hosts", "127.0.0.1 localhost\n127.0.0.5 both.test\n127.0.0.6 filed.test\n")
    dns_server(ns, tmp, {"both.test": {"a": ["127.0.0.7"]}, "served.test": {"a": ["127.0.0.8"]}}, 4,
               prefix=ns.exec_argv([]))
    for n, (order, both, served) in enumerate([("files dns", "127.0.0.5", "127.0.0.8"),
                                               ("dns files", "127.0.0.7", "127.0.0.8"),
                                               ("files [NOTFOUND=return] dns", "127.0.0.5", None)]):
        ns.write_etc("nsswitch.conf", "hosts: %s\n" % order)
        e = h.exporter_with_config(
            binary, tmp, "groups:\n  - {name: n, hosts: [both.test, filed.test, served.test], "
            "interval: 500ms, timeout: 200ms}\n", "sources%d" % n, prefix=ns.exec_argv([]))
        for name, ip in [("both.test", both), ("filed.test", "127.0.0.6"), ("served.test", served)]:
            if ip is None:
                e.wait_for(r"msg=\"name lookup failed; trying again\" host=%s err=\"lookup %s: name or "
                           r"service not known\"" % (re.escape(name), re.escape(name)), timeout=10)
                continue
            e.wait_for(r"msg=\"name resolved\" host=%s ip=%s$" % (re.escape(name), re.escape(ip)), timeout=10)
        e.stop_cleanly()


def check_lookups_in_parallel(binary, tmp):
    ns = h.Netns()
    ns.enter()  # to reach the exporter's port; it runs with the namespace's resolv.conf
    # Each lookup of a silent name takes the resolver's whole timeout.
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n")
    ns.write_etc("nsswitch.conf", "hosts: files dns\n")
    ns.write_etc("hosts", "127.0.0.1 localhost\n")
    dark = ["dark%d.test" % i for i in range(1, 6)]  # sorted before good.test
    zone = {name: {"silent": True} for name in dark}
    zone["good.test"] = {"a": ["127.0.0.7"]}
    dns = dns_server(ns, tmp, zone, 3, prefix=ns.exec_argv([]))
    e = h.exporter_with_config(
        binary, tmp, "resolve_interval: 1s\ngroups:\n  - {name: n, hosts: [%s, good.test], "
        "interval: 500ms, timeout: 200ms}\n" % ", ".join(dark), "parallel", prefix=ns.exec_argv([]))
    started = time.time()
    e.wait_for(r"msg=\"name resolved\" host=good.test ip=127.0.0.7$", timeout=15)
    took = time.time() - started
    # One round of silent lookups at most: the good name waits for a free thread, never
    # for every silent name in turn.
    h.check(took < 8, "good.test resolved after %.1f s" % took)
    h.wait_until("replies of good.test", lambda: any(
        n == "echoround_replies_total" and l["host"] == "good.test" and v > 0 for n, l, v in metrics(e)))
    for name in dark:
        e.wait_for(r"msg=\"name lookup failed; trying again\" host=%s " % name.replace(".", r"\."),
                   timeout=20)
    h.check(all(re.search(r"^query %s A$" % name.replace(".", r"\."), dns.text(), re.M) for name in dark),
            "the server was not asked for every silent name:\n" + dns.text())
    # Lookups hang now; SIGTERM ends the process after the grace for them.
    started = time.time()
    e.signal(signal.SIGTERM)
    rc = e.wait(10)
    h.check(rc == 0 and time.time() - started < 5, "SIGTERM with hanging lookups: %s after %.1f s" %
            (rc, time.time() - started))
    e.stop_cleanly()


def log_time(line):
    """The time of a log line, in seconds since the epoch."""
    stamp = re.match(r"ts=(\S+)Z ", line).group(1)
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def check_silent_names(binary, tmp):
    """40 names whose server never answers, listed before a good one: each lookup fails
    at its deadline (--resolve.timeout), the good name waits for none of them, and a
    silent name is asked again after the resolve interval, not sooner."""
    ns = h.Netns()
    # The resolver's own time limits would keep each lookup for a minute.
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
    ns.write_etc("nsswitch.conf", "hosts: files dns\n")
    ns.write_etc("hosts", "127.0.0.1 localhost\n")
    dark = ["dark%02d.test" % i for i in range(1, 41)]  # sorted and listed before good.test
    zone = {name: {"silent": True} for name in dark}
    zone["good.test"] = {"a": ["127.0.0.7"]}
    dns = dns_server(ns, tmp, zone, 5, prefix=ns.exec_argv([]))
    cfg = os.path.join(tmp, "silent.yml")
    h.write_file(cfg, "resolve_interval: 15s\ngroups:\n  - {name: n, hosts: [%s, good.test], "
                 "interval: 500ms, timeout: 200ms}\n" % ", ".join(dark))
    e = h.Exporter(binary, ["--config.file=" + cfg, "--resolve.timeout=1s"], os.path.join(tmp, "silent.log"),
                   ns.exec_argv([]))
    e.wait_for(r"msg=\"name resolved\" host=good.test ip=127.0.0.7$", timeout=5)
    for name in dark:
        e.wait_for(r"msg=\"name lookup failed; trying again\" host=%s err=\"lookup %s: timed out after 1s\" "
                   r"keeping=none$" % (re.escape(name), re.escape(name)), timeout=5)
    lines = e.text().splitlines()
    start = log_time(lines[0])
    good = [log_time(l) - start for l in lines if "host=good.test" in l][0]
    print("good.test resolved %.3f s after the start, behind 40 silent names" % good)
    h.check(good < 1, "good.test resolved %.1f s after the start" % good)
    failed = [log_time(l) - start for l in lines if "name lookup failed" in l]
    h.check(len(failed) == 40 and all(0.9 < t < 2 for t in failed), "silent names failed at %s" % failed)
    # Until the resolve interval has passed, each silent name was asked once.
    time.sleep(max(0.0, start + 14 - time.time()))
    asked = {name: len(re.findall(r"^query %s A$" % re.escape(name), dns.text(), re.M)) for name in dark}
    h.check(set(asked.values()) == {1}, "silent names asked %s" % asked)
    e.stop_cleanly()


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-reload-")
    ns = h.own_namespace()
    check_reload_and_stop(binary, tmp)
    check_moves_between_pingers(binary, tmp)
    check_names(binary, tmp, ns)
    check_name_sources(binary, tmp)
    check_lookups_in_parallel(binary, tmp)
    check_silent_names(binary, tmp)


if __name__ == "__main__":
    h.main(test)
