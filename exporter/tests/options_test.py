#!/usr/bin/env python3
"""The groups' pinger settings on the running daemon, and its loss accounting.

- As user 65534 without any capability, in a namespace whose net.ipv4.ping_group_range
  admits group 65534 (set there only): a group with `sockets: datagram` and one with the
  default fallback get replies; one with `sockets: raw` and one with a mark (which needs
  CAP_NET_ADMIN) fail their cycles with the error kind "permission".
- As root: a source address that is not local and an interface that does not exist fail
  the cycles with the kind "socket", logged once however many cycles fail; a target
  without a route counts write errors; a group with every setting gets replies.
- /metrics passes `promtool check metrics` with the accounting families in it.
- The command-line targets' group takes its interval, request size and round-trip
  buckets from --targets.interval, --targets.size and --targets.rtt-buckets (the size
  as the packet filter sees it); beside a file's own group "default" they are refused.

Needs root (namespaces, the sysctl, the change of user) and setpriv(1).

  options_test.py EXPORTER_BINARY
"""
import json
import os
import shutil
import subprocess

import harness as h

NOBODY = 65534
# The exporter as user and group 65534, with no supplementary group, no capability (none
# permitted, inheritable, ambient or in the bounding set) and no way to gain one.
UNPRIVILEGED = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--no-new-privs"]


def metrics(e):
    status, _, text = e.get("/metrics")
    h.check(status == 200, "metrics: status %d" % status)
    return text


def series(samples, name, **labels):
    return [v for n, l, v in samples if n == name and all(l.get(k) == x for k, x in labels.items())]


def replies(samples, group):
    return {l["ip"]: v for n, l, v in samples if n == "echoround_replies_total" and l["group"] == group}


def promtool_check(text):
    if shutil.which("promtool") is None:
        print("note: promtool not installed; exposition not checked by it")
        return
    r = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    h.check(r.returncode == 0, "promtool check metrics:\n" + r.stdout)


def cycle_failed_lines(e, group):
    return [l for l in h.log_lines(e.text())
            if l.startswith("level=warn msg=\"cycle failed\" group=%s " % group)]


def check_unprivileged(binary, tmp, ns):
    probe = subprocess.run(UNPRIVILEGED + [binary, "--version"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
    if probe.returncode != 0:
        h.skip("user %d cannot run %s: %s" % (NOBODY, binary, probe.stdout.strip()))
    h.sh(*ns.exec_argv(["sysctl", "-q", "-w", "net.ipv4.ping_group_range=%d %d" % (NOBODY, NOBODY)]))
    os.chmod(tmp, 0o755)  # the configuration file in it is made readable to all
    yaml = """groups:
  - {name: dgram, hosts: [127.0.0.1, "::1"], interval: 300ms, sockets: datagram}
  - {name: fallback, hosts: [127.0.0.2], interval: 300ms}
  - {name: raw, hosts: [127.0.0.3], interval: 300ms, sockets: raw}
  - {name: marked, hosts: [127.0.0.4], interval: 300ms, sockets: datagram, mark: 1}
"""
    e = h.exporter_with_config(binary, tmp, yaml, "unprivileged", prefix=UNPRIVILEGED)
    h.wait_until("replies over datagram sockets", lambda: (lambda s: all(
        v >= 3 for v in list(replies(s, "dgram").values()) + list(replies(s, "fallback").values())))(
        h.parse_metrics(metrics(e))))
    text = metrics(e)
    samples = h.parse_metrics(text)
    h.check(set(replies(samples, "dgram")) == {"127.0.0.1", "::1"}, "dgram: %s" % replies(samples, "dgram"))
    for group in ("dgram", "fallback"):
        h.check(series(samples, "echoround_cycle_failures_total", group=group) == [],
                "%s failed cycles:\n%s" % (group, e.text()))
    for group in ("raw", "marked"):
        failed = h.value(samples, "echoround_cycle_failures_total", group=group, error="permission")
        h.check(failed >= 1, "%s: %s failed cycles" % (group, failed))
        h.check(all(v == 0 for v in replies(samples, group).values()),
                "%s replied: %s" % (group, replies(samples, group)))
        h.check(len(cycle_failed_lines(e, group)) == 1, "%s logged %d times:\n%s" % (
            group, len(cycle_failed_lines(e, group)), e.text()))
    h.check(cycle_failed_lines(e, "raw")[0].endswith(
        " kind=permission err=\"listen ip4:icmp : socket: operation not permitted\""), e.text())
    # The start names the kind of socket each setting gets, and why.
    lines = [l for l in h.log_lines(e.text()) if "msg=\"ICMP sockets\"" in l]
    h.check(lines == [
        "level=info msg=\"ICMP sockets\" sockets=datagram kind=datagram why=\"datagram sockets as "
        "configured; a group of the process is within net.ipv4.ping_group_range\"",
        "level=info msg=\"ICMP sockets\" sockets=raw_then_datagram kind=datagram why=\"raw sockets "
        "refused: operation not permitted; datagram sockets, as net.ipv4.ping_group_range admits a "
        "group of the process\"",
        "level=warn msg=\"ICMP sockets\" sockets=raw kind=none why=\"raw sockets refused: operation "
        "not permitted (needs root or CAP_NET_RAW)\""], "socket lines:\n" + "\n".join(lines))
    promtool_check(text)
    e.stop_cleanly()


def check_settings_and_accounting(binary, tmp):
    yaml = """groups:
  - name: all
    hosts: [127.0.0.1, "::1"]
    interval: 300ms
    source: 127.0.0.1
    source6: "::1"
    interface: lo
    ttl: 64
    traffic_class: 0x10
    mark: 7
    sockets: raw
  - {name: foreign, hosts: [127.0.0.1], interval: 300ms, source: 192.0.2.77}
  - {name: foreign6, hosts: ["::1"], interval: 300ms, source6: "2001:db8::77"}
  - {name: nodev, hosts: [127.0.0.1], interval: 300ms, interface: erxnodev0}
  - {name: noroute, hosts: [198.51.100.1, 127.0.0.5], interval: 300ms}
  - {name: nozone, hosts: ["fe80::1%erxnozone0", "::1"], interval: 300ms}
  - {name: same, hosts: [127.0.0.6, 127.0.0.4/30, "::ffff:127.0.0.6/127"], interval: 300ms}
"""
    e = h.exporter_with_config(binary, tmp, yaml, "root")
    h.wait_until("three failed cycles of each faulty group", lambda: (lambda s: all(
        sum(series(s, "echoround_cycle_failures_total", group=g)) >= 3
        for g in ("foreign", "foreign6", "nodev")))(h.parse_metrics(metrics(e))))
    h.wait_until("replies and write errors", lambda: (lambda s: min(replies(s, "all").values()) >= 3 and
                                                   h.value(s, "echoround_write_errors_total", group="noroute") >= 3 and
                                                   h.value(s, "echoround_write_errors_total", group="nozone") >= 3)(
        h.parse_metrics(metrics(e))))
    text = metrics(e)
    samples = h.parse_metrics(text)
    for group, err in (
            ("foreign", "listen ip4:icmp 192.0.2.77: bind: cannot assign requested address"),
            ("foreign6", "listen ip6:ipv6-icmp 2001:db8::77: bind: cannot assign requested address"),
            ("nodev", "listen ip4:icmp : setsockopt: no such device")):
        kinds = {l["error"] for n, l, v in samples
                 if n == "echoround_cycle_failures_total" and l["group"] == group}
        h.check(kinds == {"socket"}, "%s: failed cycles by %s" % (group, kinds))
        lines = cycle_failed_lines(e, group)
        h.check(lines == ["level=warn msg=\"cycle failed\" group=%s kind=socket err=\"%s\"" % (group, err)],
                "%s logged:\n%s" % (group, "\n".join(lines)))
    h.check(series(samples, "echoround_cycle_failures_total", group="all") == [], e.text())
    # One address in three hosts (a literal, a prefix that holds it, whose network and
    # broadcast addresses are left out, and a prefix in the IPv4-mapped form): one
    # target, the first host's, and one request a cycle, as the wire carries.
    same = {(l["host"], l["ip"]): v for n, l, v in samples
            if n == "echoround_requests_total" and l["group"] == "same"}
    h.check(set(same) == {("127.0.0.6", "127.0.0.6"), ("127.0.0.4/30", "127.0.0.5"),
                          ("::ffff:127.0.0.6/127", "127.0.0.7")}, "same: %s" % same)
    h.check(h.value(samples, "echoround_targets", group="same") == 3, "same: targets")
    cycles = h.value(samples, "echoround_cycles_total", group="same")
    h.check(cycles >= 3 and all(abs(v - cycles) <= 1 for v in same.values()),
            "same: %s requests in %s cycles" % (same, cycles))
    h.check(min(replies(samples, "same").values()) >= 3, "same: %s" % replies(samples, "same"))
    # The target without a route: a request each cycle, written by none; the other one
    # of the group replies.
    h.check(replies(samples, "noroute")["198.51.100.1"] == 0 and replies(samples, "noroute")["127.0.0.5"] >= 3,
            "noroute: %s" % replies(samples, "noroute"))
    h.check(h.value(samples, "echoround_requests_total", group="noroute", ip="198.51.100.1") >=
            h.value(samples, "echoround_write_errors_total", group="noroute") - 1, "requests below write errors")
    # A link-local target whose zone names no interface: no request can leave for it, and
    # each cycle counts that as a failed write; the other one of the group replies.
    h.check(replies(samples, "nozone")["fe80::1%erxnozone0"] == 0 and replies(samples, "nozone")["::1"] >= 3,
            "nozone: %s" % replies(samples, "nozone"))
    writes = sorted(l for l in h.log_lines(e.text()) if "msg=\"request writes failed\"" in l)
    h.check(writes == ["level=warn msg=\"request writes failed\" group=noroute count=1 "
                       "first=\"write ip4:icmp 0.0.0.0->198.51.100.1: sendto: network is unreachable\"",
                       "level=warn msg=\"request writes failed\" group=nozone count=1 "
                       "first=\"write ip6:ipv6-icmp ::->fe80::1%erxnozone0: the zone names no interface\""],
            "write errors logged:\n%s" % "\n".join(writes))
    for group in ("all", "noroute"):
        h.check(h.value(samples, "echoround_kernel_drops_total", group=group) == 0, "kernel drops")
        reasons = {l["reason"] for n, l, v in samples
                   if n == "echoround_dropped_packets_total" and l["group"] == group}
        h.check(reasons == {"not_target", "not_echo_reply", "duplicate", "unreadable", "left_queued"},
                "reasons: %s" % reasons)
    promtool_check(text)
    e.stop_cleanly()


def echo_requests_by_length():
    """The IPv4 echo requests that left so far, by their IP length, as nft counted them."""
    out = h.sh("nft", "-j", "list", "table", "ip", "sizes")
    counts = {}
    for item in json.loads(out)["nftables"]:
        rule = item.get("rule")
        if rule and rule.get("comment"):
            counts[rule["comment"]] = next(x["counter"]["packets"] for x in rule["expr"] if "counter" in x)
    return counts


def check_command_line_group(binary, tmp):
    h.sh("nft", "add table ip sizes; add chain ip sizes out { type filter hook output priority 0; }; "
         "add rule ip sizes out icmp type echo-request ip length 84 counter comment \"84\"; "
         "add rule ip sizes out icmp type echo-request ip length != 84 counter comment \"other\"")
    e = h.Exporter(binary, ["--targets.interval=200ms", "--targets.size=56",
                            "--targets.rtt-buckets=0.001,0.5", "127.0.0.7"],
                   os.path.join(tmp, "command-line.log"))
    h.wait_until("five cycles", lambda: h.value(h.parse_metrics(metrics(e)), "echoround_cycles_total",
                                                group="default") >= 5, 10)
    samples = h.parse_metrics(metrics(e))
    h.check(h.value(samples, "echoround_interval_seconds", group="default") == 0.2, "interval")
    bounds = sorted(l["le"] for n, l, v in samples if n == "echoround_rtt_seconds_bucket" and l["group"] == "default")
    h.check(bounds == ["+Inf", "0.001", "0.5"], "buckets: %s" % bounds)
    h.check(min(replies(samples, "default").values()) >= 5, "replies: %s" % replies(samples, "default"))
    e.stop_cleanly()
    counts = echo_requests_by_length()
    h.check(counts["84"] >= 5 and counts["other"] == 0, "request lengths: %s" % counts)
    # Beside a group "default" of the file, which the targets would join, the flags are
    # a fault of the configuration; without targets, of the command line.
    cfg = os.path.join(tmp, "default.yml")
    h.write_file(cfg, "groups:\n  - {name: default, hosts: [127.0.0.8], interval: 2s}\n")
    for args, rc, want in (
            (["--config.file=" + cfg, "--targets.size=56", "127.0.0.7"], 1,
             "level=error msg=\"cannot load the configuration\" err=\"the configuration file has a group "
             "\\\"default\\\", which the command-line targets join: give their settings in that group, "
             "not with --targets.interval, --targets.size or --targets.rtt-buckets\""),
            (["--targets.interval=5s"], 2,
             "echoround-exporter: --targets.interval, --targets.size and --targets.rtt-buckets set the "
             "command-line targets' group: give targets too")):
        r = subprocess.run([binary, "--web.listen-address=127.0.0.1:0"] + args, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        h.check(r.returncode == rc and want in h.log_lines(r.stderr), "%s: %d %r" % (args, r.returncode, r.stderr))


def test():
    h.require_root()
    if shutil.which("setpriv") is None:
        h.skip("needs setpriv(1) from util-linux to run the exporter without privileges")
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-options-")
    ns = h.own_namespace()
    check_settings_and_accounting(binary, tmp)
    check_command_line_group(binary, tmp)
    check_unprivileged(binary, tmp, ns)


if __name__ == "__main__":
    h.main(test)
