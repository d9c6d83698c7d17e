#!/usr/bin/env python3
"""/probe?target=X[&group=G] in the blackbox exporter's multi-target pattern.

In a namespace of the test's own with a veth peer that answers at 192.0.2.2 (nothing
answers at 192.0.2.3):
- a configured target that answers: probe_success 1, three echoes, their round trips;
  one that does not: probe_success 0 within the scrape timeout's budget;
- a configured name is probed at its group's address, never looked up for the probe;
- refused: no target (400), a prefix (400), an unknown group (400), an address of no
  group (403) or of another group than the one asked for (403);
- --probe.allow admits a prefix of addresses that no group has; an IPv4 address in its
  IPv4-mapped form is the IPv4 address, not one of an IPv6 prefix (::/0);
- a target with a NUL (%00) is a bad request;
- more than four probes at once: the rest get 503;
- a real Prometheus with the blackbox relabelling probes both targets.
Needs root.

  probe_test.py EXPORTER_BINARY
"""
import os
import shutil
import threading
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
"""


def probe(e, query, timeout_header=None):
    req = urllib.request.Request("http://%s/probe?%s" % (e.address, query))
    if timeout_header is not None:
        req.add_header("X-Prometheus-Scrape-Timeout-Seconds", timeout_header)
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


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
        # IPv6 prefix ::/0 that --probe.allow admits.
        ("target=::ffff:198.51.100.7", 403, "target \"::ffff:198.51.100.7\" is not one to probe"),
        ("target=::ffff:c633:6407", 403, "target \"::ffff:c633:6407\" is not one to probe"),
        ("target=::ffff:127.0.0.1&group=link", 403, "target \"::ffff:127.0.0.1\" is not one to probe"),
        # A NUL ends no target early.
        ("target=192.0.2.2%00x", 400, "invalid target"),
        ("target=192.0.2.2%00", 400, "invalid target"),
        ("target=198.51.100.7%00&group=link", 400, "invalid target"),
    ]
    for query, want_status, want in cases:
        status, text = probe(e, query)
        h.check(status == want_status and text.startswith(want),
                "%s: %d %r" % (query, status, text))


def check_concurrency(e):
    results = []
    lock = threading.Lock()

    def one():
        status, _ = probe(e, "target=192.0.2.3", "3")
        with lock:
            results.append(status)

    threads = [threading.Thread(target=one) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    h.check(sorted(results) == [200] * 4 + [503] * 2, "six probes at once: %s" % results)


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


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-probe-")
    ns = h.own_namespace()
    h.link_with_peer(ns)
    ns.write_etc("hosts", "127.0.0.1 localhost\n192.0.2.2 peer.test\n")
    # Names come from the namespace's hosts file; no DNS server is asked.
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\n")
    ns.write_etc("nsswitch.conf", "hosts: files\n")
    cfg = os.path.join(tmp, "exporter.yml")
    h.write_file(cfg, CONFIG)
    e = h.Exporter(binary, ["--config.file=" + cfg, "--probe.allow=127.0.0.0/8,::/0"],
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
    check_concurrency(e)
    check_prometheus(e, tmp)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
