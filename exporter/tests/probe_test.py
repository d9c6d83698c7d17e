#!/usr/bin/env python3
"""/probe?target=X[&group=G] in the blackbox exporter's multi-target pattern.

In a namespace of the test's own with a veth peer that answers at 192.0.2.2 and
2001:db8::2 (nothing answers at 192.0.2.3), and at 192.0.2.10-54, of which the peer's
packet filter drops the echo requests to 192.0.2.50-54 (dark targets):
- a configured target that answers: probe_success 1, three echoes, their round trips;
  one that does not: probe_success 0 within the scrape timeout's budget;
- a configured name is probed at its group's address, never looked up for the probe;
- refused: no target (400), a prefix (400), an unknown group (400), an address of no
  group (403) or of another group than the one asked for (403), a bad parameter (400);
- --probe.allow admits a prefix of addresses that no group has; an IPv4 address in its
  IPv4-mapped form is the IPv4 address, never one of an IPv6 prefix (::ffff:0:0/96);
- a target with a NUL (%00) is a bad request;
- probes that arrive together share cycles, and the healthy ones answer while the dark
  ones still wait out their timeouts; the cycles' idle threads end;
- the budget of probes in flight (4 with few descriptors) and one client's share (2):
  beyond either, 503;
- the IP version preference of a probe and of a group, with and without fallback;
- debug=true: the probe's log and its metrics as text; the phases in the metrics;
- --probe.timeout-offset: what a probe leaves of the scrape timeout header, seen in the
  probe's log and in how long a probe of a dark target takes;
- a real Prometheus with the blackbox relabelling probes both targets.
Needs root.

  probe_test.py EXPORTER_BINARY
"""
import http.client
import json
import os
import re
import shutil
import sys
import threading
import time
import urllib.error
import urllib.request

import harness as h

CONFIG = """
groups:
  - name: link
    hosts: [192.0.2.2, 192.0.2.3, peer.test]
    interval: 1s
    timeout: 500ms
  - name: loop
    hosts: [127.0.0.1]
  - name: dual
    hosts: [dual.test]
    all_addresses: true
  - {name: six, hosts: [dual.test], preferred_ip_protocol: ip6}
  - {name: four, hosts: [dual.test], preferred_ip_protocol: ip4}
  - {name: sixonly, hosts: [peer.test], preferred_ip_protocol: ip6, ip_protocol_fallback: false}
"""

DNS_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "dns",
                          "dnsserver.py")
HEALTHY = ["192.0.2.%d" % i for i in range(10, 50)]
DARK = ["192.0.2.%d" % i for i in range(50, 55)]


def probe(e, query, timeout_header=None, source=None):
    """(status, body) of GET /probe?QUERY, from the local address |source| if given."""
    host, port = e.address.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30,
                                      source_address=(source, 0) if source else None)
    try:
        headers = {}
        if timeout_header is not None:
            headers["X-Prometheus-Scrape-Timeout-Seconds"] = timeout_header
        conn.request("GET", "/probe?" + query, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def at_once(calls):
    """Runs each of |calls| on a thread of its own, all at once; their results in order."""
    results = [None] * len(calls)

    def run(i):
        results[i] = calls[i]()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def figures(text):
    return {(n + ("{%s}" % ",".join("%s=%s" % kv for kv in sorted(l.items())) if l else "")): v
            for n, l, v in h.parse_metrics(text)}


def check_answers(e):
    status, text = probe(e, "target=192.0.2.2", "2")
    h.check(status == 200, "probe of 192.0.2.2: %d %s" % (status, text))
    f = figures(text)
    h.check(f["probe_success"] == 1 and f["probe_echoround_requests"] == 3 and
            f["probe_echoround_replies"] == 3 and f["probe_ip_protocol"] == 4, "%s" % f)
    h.check(0 < f["probe_echoround_rtt_seconds{stat=min}"] <= f["probe_echoround_rtt_seconds{stat=max}"] < 0.5,
            "%s" % f)
    h.check(f["probe_duration_seconds"] < 1.5, "a probe of a live target took %s s" % f["probe_duration_seconds"])

    status, text = probe(e, "target=192.0.2.3&group=link", "2")
    f = figures(text)
    h.check(status == 200 and f["probe_success"] == 0 and f["probe_echoround_replies"] == 0,
            "silent target: %d %s" % (status, f))
    h.check(f["probe_duration_seconds"] <= 1.6, "beyond the budget: %s s" % f["probe_duration_seconds"])
    h.check("probe_echoround_rtt_seconds" not in text, "round trips of a silent target")

    status, text = probe(e, "target=peer.test&group=link")
    h.check(status == 200 and figures(text)["probe_success"] == 1, "name: %d %s" % (status, text))


def check_refusals(e):
    cases = [
        ("", 400, "the target parameter is missing"),
        ("target=192.0.2.0/24", 400, "invalid target \"192.0.2.0/24\""),
        ("target=192.0.2.2&group=nosuch", 400, "unknown group \"nosuch\""),
        ("target=198.51.100.7", 403, "target \"198.51.100.7\" is not one to probe: not a target "
                                     "of any group nor in --probe.allow"),
        ("target=127.0.0.1&group=link", 403, "target \"127.0.0.1\" is not one to probe: not a "
                                            "target of group \"link\""),
        ("target=other.test", 403, "target \"other.test\" is not one to probe"),
        # An IPv4 address in its IPv4-mapped form is that IPv4 address, not one of the
        # IPv6 prefix ::ffff:0:0/96 that --probe.allow admits.
        ("target=::ffff:198.51.100.7", 403, "target \"::ffff:198.51.100.7\" is not one to probe"),
        ("target=::ffff:c633:6407", 403, "target \"::ffff:c633:6407\" is not one to probe"),
        ("target=::ffff:127.0.0.1&group=link", 403, "target \"::ffff:127.0.0.1\" is not one to probe"),
        # A NUL ends no target early.
        ("target=192.0.2.2%00x", 400, "invalid target"),
        ("target=192.0.2.2%00", 400, "invalid target"),
        ("target=198.51.100.7%00&group=link", 400, "invalid target"),
        # The reply names a bad target with its control bytes escaped, not as they came.
        ("target=192.0.2.2%00%1b[2J", 400, "invalid target \"192.0.2.2\\x00\\x1b[2J\""),
        ("target=192.0.2.2&debug=yes", 400, "invalid debug \"yes\": want true or false"),
        ("target=192.0.2.2&preferred_ip_protocol=ip5", 400,
         "invalid preferred_ip_protocol \"ip5\": want ip4 or ip6"),
        ("target=192.0.2.2&ip_protocol_fallback=1", 400,
         "invalid ip_protocol_fallback \"1\": want true or false"),
    ]
    for query, want_status, want in cases:
        status, text = probe(e, query)
        h.check(status == want_status and text.startswith(want),
                "%s: %d %r" % (query, status, text))


def threads(e):
    with open("/proc/%d/status" % e.proc.pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def debug_parts(text):
    """The log lines and the metrics of a debug=true reply."""
    h.check(text.startswith("Logs for the probe:\n"), text)
    log, sep, metrics = text.partition("\n\nMetrics that would have been returned:\n")
    h.check(sep != "", text)
    return log.splitlines()[1:], figures(metrics)


def check_gathered_round(results):
    """Checks one round of probes sent at once; the most targets that one cycle held."""
    longest_healthy, shortest_dark, most_shared = 0, 99, 0
    for target, began, (status, text), ended in results:
        h.check(status == 200, "%s: %d %s" % (target, status, text))
        log, f = debug_parts(text)
        if target in HEALTHY:
            h.check(f["probe_success"] == 1 and f["probe_echoround_replies"] == 3, "%s: %s" % (target, text))
            longest_healthy = max(longest_healthy, ended - began)
            for line in log:
                m = re.search(r"cycle_targets=(\d+)", line)
                if m:
                    most_shared = max(most_shared, int(m.group(1)))
        else:
            # Three echoes of 323 ms fit the budget of 1 s, but a slow machine (a sanitizer's
            # build) may leave time for two only.
            h.check(f["probe_success"] == 0 and f["probe_echoround_requests"] >= 2, "%s: %s" % (target, text))
            shortest_dark = min(shortest_dark, ended - began)
    h.check(shortest_dark >= 0.64, "a dark target's probe ended after %.3f s" % shortest_dark)
    h.check(longest_healthy < shortest_dark / 2,
            "a healthy target's probe took %.3f s, the dark ones at least %.3f s" % (longest_healthy, shortest_dark))
    return most_shared


def check_gathered(e):
    # All at once, in one client's connections: the healthy targets' probes share cycles
    # and are done long before the dark targets' echo timeouts (323 ms each) end.
    calls = [lambda t=t: (t, time.time(), probe(e, "target=%s&debug=true" % t, "1.5"), time.time())
             for t in HEALTHY + DARK]
    # A slow machine (a sanitizer's build under load) may spread the arrivals beyond one
    # gathering; the probes must share cycles in one of three rounds at least.
    most_shared = 0
    for _ in range(3):
        most_shared = max(most_shared, check_gathered_round(at_once(calls)))
        if most_shared >= 5:
            break
    h.check(most_shared >= 5, "the probes did not share cycles: at most %d targets a cycle" % most_shared)
    # Dark probes 20 ms apart, each echo a cycle (and a thread) of its own for 323 ms:
    # those threads end once idle for 10 s, but for a few.
    at_once([lambda i=i: (time.sleep(0.02 * i), probe(e, "target=" + DARK[i % len(DARK)], "1.5"))
             for i in range(20)])
    busy = threads(e)
    time.sleep(11)
    probe(e, "target=192.0.2.2", "2")
    h.check(threads(e) <= busy - 8, "idle cycle threads stayed: %d before, %d after" % (busy, threads(e)))


def check_budget(binary, tmp):
    # Few descriptors: the fewest probes in flight, 4, and two of them for each client.
    cfg = os.path.join(tmp, "budget.yml")
    h.write_file(cfg, "groups: [{name: one, hosts: [192.0.2.2]}]\n")
    # What the configuration needs beside the fewest probes, as the exporter counts it
    # when it refuses a start under too low a limit; a few more leave those alone.
    p = h.Process(["prlimit", "--nofile=64:64", "--", binary, "--web.listen-address=127.0.0.1:0",
                   "--config.file=" + cfg], os.path.join(tmp, "budget-refused.log"))
    h.check(p.wait(15) == 1, "refused: exit %s:\n%s" % (p.proc.returncode, p.text()))
    need = int(re.search(r"cycles need up to (\d+) open files", p.text()).group(1))
    # The name lookups of /probe hold descriptors of their own: switched on, they do not
    # fit beside the fewest probes in a limit that fits without them.
    p = h.Process(["prlimit", "--nofile=%d:%d" % (need + 6, need + 6), "--", binary,
                   "--web.listen-address=127.0.0.1:0", "--config.file=" + cfg, "--probe.enable-lookups"],
                  os.path.join(tmp, "budget-lookups.log"))
    h.check(p.wait(15) == 1, "with lookups: exit %s:\n%s" % (p.proc.returncode, p.text()))
    m = re.search(r"cycles need up to (\d+) open files, more than the limit of (\d+) ", p.text())
    h.check(m is not None and int(m.group(1)) > need + 6 and int(m.group(2)) == need + 6,
            "with lookups: " + p.text())
    e = h.Exporter(binary, ["--config.file=" + cfg, "--probe.allow=192.0.2.0/24"],
                   os.path.join(tmp, "budget.log"), prefix=["prlimit", "--nofile=%d:%d" % (need + 6, need + 6), "--"])
    h.check("probes_in_flight=4 probes_per_client=2 " in e.text(), "budget: " + e.text())

    def dark(source, delay=0.0):
        def call():
            time.sleep(delay)
            return probe(e, "target=%s" % DARK[0], "1.5", source=source)
        return call
    # A third probe of one client while its first two wait on a dark target.
    got = at_once([dark("127.0.0.1"), dark("127.0.0.1"), dark("127.0.0.1", 0.3)])
    h.check([s for s, _ in got[:2]] == [200] * 2 and
            got[2] == (503, "too many probes of this client at once; try again later\n"),
            "one client's share: %s" % got)
    # Two clients fill the budget; a third is refused.
    got = at_once([dark("127.0.0.%d" % i) for i in (1, 1, 2, 2)] + [dark("127.0.0.3", 0.3)])
    h.check([s for s, _ in got[:4]] == [200] * 4 and
            got[4] == (503, "too many probes at once; try again later\n"), "the budget: %s" % got)
    # Once they are done, there is room again.
    status, text = probe(e, "target=192.0.2.2", "1.5")
    h.check(status == 200 and figures(text)["probe_success"] == 1, "after the budget: %d %s" % (status, text))
    e.stop_cleanly()


def check_ip_preference(e):
    cases = [
        ("target=dual.test", None),  # the group's first address, whichever it is
        ("target=dual.test&preferred_ip_protocol=ip4", 4),
        ("target=dual.test&preferred_ip_protocol=ip6", 6),
        ("target=peer.test&preferred_ip_protocol=ip6", 4),  # falls back
        ("target=peer.test&preferred_ip_protocol=ip6&ip_protocol_fallback=false", 0),
        ("target=192.0.2.2&preferred_ip_protocol=ip6&ip_protocol_fallback=false", 0),
    ]
    for query, want in cases:
        status, text = probe(e, query, "2")
        f = figures(text)
        h.check(status == 200, "%s: %d %s" % (query, status, text))
        if want is None:
            h.check(f["probe_ip_protocol"] in (4, 6) and f["probe_success"] == 1, "%s: %s" % (query, f))
        else:
            h.check(f["probe_ip_protocol"] == want and f["probe_success"] == (1 if want else 0),
                    "%s: %s" % (query, f))


def check_group_preference(e):
    # A group's preference picks which of a name's addresses it pings, and its probes'.
    text = h.wait_until("the groups' addresses", lambda: (lambda t: t if 'group="six",host="dual.test",ip="2001' in t
                                                          else None)(e.get("/metrics")[2]), 20)
    for group, ip in (("six", "2001:db8::2"), ("four", "192.0.2.2"), ("sixonly", "")):
        h.check('echoround_requests_total{group="%s",host=' % group in text and
                'group="%s",host="%s",ip="%s"}' % (group, "peer.test" if group == "sixonly" else "dual.test", ip)
                in text, "group %s: want ip %r:\n%s" % (group, ip, "\n".join(
                    l for l in text.splitlines() if 'group="%s"' % group in l and "requests" in l)))
    for group, want in (("six", 6), ("four", 4)):
        status, body = probe(e, "target=dual.test&group=" + group, "2")
        h.check(status == 200 and figures(body)["probe_ip_protocol"] == want, "%s: %d %s" % (group, status, body))
    status, body = probe(e, "target=peer.test&group=sixonly", "2")
    h.check(status == 403, "a name without an address of the group's version: %d %s" % (status, body))


def check_debug(e):
    status, text = probe(e, "target=192.0.2.2&debug=true", "2")
    h.check(status == 200, "debug: %d %s" % (status, text))
    log, f = debug_parts(text)
    msgs = [re.search(r'msg=("[^"]*"|\S+)', l).group(1).strip('"') for l in log]
    h.check(msgs == ["beginning probe", "resolved target"] + ["echo reply"] * 3 + ["probe succeeded"],
            "debug log: %s" % log)
    h.check(f["probe_success"] == 1, "debug metrics: %s" % f)
    status, text = probe(e, "target=192.0.2.3&group=link&debug=true", "3")
    log, f = debug_parts(text)
    h.check([l for l in log if 'msg="echo lost"' in l].__len__() == 3 and "probe failed" in log[-1],
            "debug log of a silent target: %s" % log)
    # The phases, in the metrics of every probe.
    status, text = probe(e, "target=192.0.2.2", "2")
    f = figures(text)
    h.check(0 <= f["probe_icmp_duration_seconds{phase=resolve}"] < 0.1 and
            0 <= f["probe_icmp_duration_seconds{phase=setup}"] < 0.5 and
            0 < f["probe_icmp_duration_seconds{phase=rtt}"] < 0.5, "phases: %s" % f)


def check_timeout_offset(binary, tmp, ns, cfg, default):
    """A probe has the scrape timeout header's time less the offset: the whole of it for
    a dark target, whose three echoes each wait out a third of it."""
    cases = [(None, "2.4", 1.9), ("0s", "2.4", 2.4), ("1500ms", "2.4", 0.9), ("1500ms", "1.5", 0.1)]
    for offset, header, budget in cases:
        if offset is None:
            e = default
        else:
            e = h.Exporter(binary, ["--config.file=" + cfg, "--probe.allow=192.0.2.0/26",
                                    "--probe.timeout-offset=" + offset],
                           os.path.join(tmp, "offset-%s.log" % offset), prefix=ns.exec_argv([]))
        status, text = probe(e, "target=%s&debug=true" % DARK[0], header)
        log, f = debug_parts(text)
        h.check(status == 200 and f["probe_success"] == 0 and
                ("timeout_seconds=%g" % budget) in log[0] and
                budget - 0.15 <= f["probe_duration_seconds"] <= budget + 0.1,
                "offset %s, header %s: want %g s: %d %s %s" % (offset, header, budget, status, log[0], f))
        if e is not default:
            e.stop_cleanly()


def check_prometheus(e, tmp):
    if shutil.which("prometheus") is None:
        print("note: prometheus not installed; the relabelled scrape is left out")
        return
    p, prom = h.start_prometheus(tmp, """  - job_name: ping
    metrics_path: /probe
    scrape_timeout: 900ms
    static_configs: [{targets: [192.0.2.2, 192.0.2.3]}]
    relabel_configs:
      - {source_labels: [__address__], target_label: __param_target}
      - {source_labels: [__param_target], target_label: instance}
      - {target_label: __address__, replacement: '%s'}
""" % e.address)

    def both():
        values = {}
        for inst in ("192.0.2.2", "192.0.2.3"):
            v = h.prometheus_values(prom, 'probe_success{instance="%s"}' % inst)
            if not v:
                return None
            values[inst] = v[0]
        return values
    got = h.wait_until("probe results in Prometheus", both, 60)
    h.check(got == {"192.0.2.2": 1.0, "192.0.2.3": 0.0}, "probe_success: %s" % got)
    h.check(h.prometheus_values(prom, 'min_over_time(up{job="ping"}[10s])') == [1.0, 1.0],
            "a probe scrape failed")
    p.stop()


ZONE = {
    "named.test": {"a": ["192.0.2.11"]},
    "dualname.test": {"a": ["192.0.2.12"], "aaaa": ["2001:db8::2"]},
    "stranger.test": {"a": ["198.51.100.9"]},
    "gone.test": {"rcode": "nxdomain"},
}
SILENT = ["silent%d.test" % i for i in range(9)]


def dns_queries(dns, name):
    return len(re.findall(r"^query %s A$" % re.escape(name), dns.text(), re.M))


def check_names(binary, tmp, ns):
    """--probe.enable-lookups: a probe's own name, looked up through the namespace's DNS
    server, cached, and only at an address that may be probed."""
    zone = dict(ZONE)
    for n in SILENT:
        zone[n] = {"silent": True}
    zone_file = os.path.join(tmp, "zone.json")
    h.write_file(zone_file, json.dumps(zone))
    dns = h.Process([sys.executable, DNS_SERVER, zone_file, "127.0.0.1"], os.path.join(tmp, "dns.log"))
    dns.wait_for("ready")
    ns.write_etc("nsswitch.conf", "hosts: files dns\n")
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    cfg = os.path.join(tmp, "names.yml")
    h.write_file(cfg, "groups: [{name: one, hosts: [192.0.2.2]}]\n")
    e = h.Exporter(binary, ["--config.file=" + cfg, "--probe.allow=192.0.2.0/26,2001:db8::/64",
                            "--probe.enable-lookups"], os.path.join(tmp, "names.log"),
                   prefix=ns.exec_argv([]))
    status, text = probe(e, "target=named.test", "2")
    f = figures(text)
    h.check(status == 200 and f["probe_success"] == 1 and f["probe_dns_lookup_time_seconds"] > 0,
            "named.test: %d %s" % (status, text))
    status, text = probe(e, "target=NAMED.test.", "2")
    h.check(status == 200 and figures(text)["probe_success"] == 1, "again: %d %s" % (status, text))
    h.check(dns_queries(dns, "named.test") == 1, "named.test looked up again:\n" + dns.text())
    status, text = probe(e, "target=dualname.test&preferred_ip_protocol=ip6", "2")
    h.check(status == 200 and figures(text)["probe_ip_protocol"] == 6, "dualname.test: %d %s" % (status, text))
    # A looked-up name's probe keeps its own don't-fragment setting.
    for query, want in (("", "false"), ("&dont_fragment=true", "true")):
        status, text = probe(e, "target=named.test&debug=true" + query, "2")
        log, f = debug_parts(text)
        h.check(status == 200 and any("resolved target" in l and "dont_fragment=" + want in l for l in log),
                "named.test%s: %d %s" % (query, status, log))
    status, text = probe(e, "target=stranger.test", "2")
    h.check(status == 403 and "198.51.100.9" in text, "stranger.test: %d %s" % (status, text))
    status, text = probe(e, "target=gone.test&debug=true", "2")
    log, f = debug_parts(text)
    h.check(status == 200 and f["probe_success"] == 0 and any("lookup failed" in l for l in log),
            "gone.test: %d %s" % (status, text))
    # Lookups in flight are bounded: of nine names whose server stays silent, one waits
    # for no lookup but is refused.
    got = at_once([lambda n=n: probe(e, "target=" + n, "2") for n in SILENT])
    h.check(sorted(s for s, _ in got) == [200] * 8 + [503], "silent names: %s" % got)
    e.stop_cleanly()
    dns.stop()


def veth(ns):
    """The name of the veth end in |ns|."""
    return [l.split(":")[1].split("@")[0].strip()
            for l in h.sh("ip", "-n", ns.name, "-o", "link").splitlines() if "@" in l][0]


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-probe-")
    ns = h.own_namespace()
    peer = h.link_with_peer(ns)
    here_link, peer_link = veth(ns), veth(peer)
    for a in HEALTHY + DARK:
        h.sh("ip", "-n", peer.name, "addr", "add", a + "/32", "dev", peer_link)
    h.sh("ip", "-n", peer.name, "addr", "add", "2001:db8::2/64", "dev", peer_link, "nodad")
    h.sh("ip", "-n", ns.name, "addr", "add", "2001:db8::1/64", "dev", here_link, "nodad")
    h.sh("ip", "netns", "exec", peer.name, "nft", "add table inet dark; "
         "add chain inet dark in { type filter hook input priority 0; }; "
         "add rule inet dark in ip daddr 192.0.2.50-192.0.2.54 icmp type echo-request drop")
    ns.write_etc("hosts", "127.0.0.1 localhost\n192.0.2.2 peer.test\n192.0.2.2 dual.test\n"
                          "2001:db8::2 dual.test\n")
    # Names come from the namespace's hosts file; no DNS server is asked.
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\n")
    ns.write_etc("nsswitch.conf", "hosts: files\n")
    cfg = os.path.join(tmp, "exporter.yml")
    h.write_file(cfg, CONFIG)
    e = h.Exporter(binary, ["--config.file=" + cfg, "--probe.allow=127.0.0.0/8,192.0.2.0/26,::ffff:0:0/96"],
                   os.path.join(tmp, "exporter.log"), prefix=ns.exec_argv([]))
    h.wait_until("peer.test resolved",
                 lambda: 'host="peer.test",ip="192.0.2.2"' in e.get("/metrics")[2], 20)
    check_answers(e)
    check_refusals(e)
    status, text = probe(e, "target=127.0.0.5")
    h.check(status == 200 and figures(text)["probe_success"] == 1,
            "an address of --probe.allow: %d %s" % (status, text))
    # The IPv4-mapped spelling of an allowed or configured address is probed over IPv4.
    for target in ("::ffff:127.0.0.5", "::ffff:192.0.2.2"):
        status, text = probe(e, "target=" + target)
        f = figures(text) if status == 200 else {}
        h.check(status == 200 and f["probe_success"] == 1 and f["probe_ip_protocol"] == 4,
                "%s: %d %s" % (target, status, text))
    check_gathered(e)
    check_ip_preference(e)
    check_group_preference(e)
    check_debug(e)
    check_timeout_offset(binary, tmp, ns, cfg, e)
    check_prometheus(e, tmp)
    e.stop_cleanly()
    check_names(binary, tmp, ns)
    if shutil.which("prlimit") is None:
        print("note: prlimit(1) missing; the budget is left out")
        return
    check_budget(binary, tmp)


if __name__ == "__main__":
    h.main(test)
