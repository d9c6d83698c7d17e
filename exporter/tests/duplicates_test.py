#!/usr/bin/env python3
"""Duplicate replies per target, on the running daemon.

The namespace's packet filter sends every echo reply from 127.0.0.1 and ::1 once more,
so each of their requests brings two replies; 127.0.0.2's come once.

- echoround_duplicate_replies_total has a series for 127.0.0.1 and ::1 (one a cycle
  each) and none for 127.0.0.2; a group whose counters are aggregated has one series
  for the group; the protobuf body carries the same family.
- A reload that keeps the layout (labels only) and one that changes it (a host more)
  keep the counts growing.

Everything runs in a network namespace of the test's own. Needs root.

  duplicates_test.py EXPORTER_BINARY
"""
import os
import shutil
import signal
import urllib.request

import harness as h

CONFIG = """
groups:
  - name: each
    hosts: [127.0.0.1, 127.0.0.2, "::1"%s]
    interval: 300ms
    timeout: 100ms
    labels: {site: %s}
  - name: whole
    hosts: [127.0.0.1, 127.0.0.3]
    interval: 300ms
    timeout: 100ms
    counters: group
"""

DUPLICATE = """
table ip dups {
  chain out {
    type filter hook output priority 0;
    ip saddr 127.0.0.1 icmp type echo-reply dup to 127.0.0.1 device lo
  }
}
table ip6 dups {
  chain out {
    type filter hook output priority 0;
    ip6 saddr ::1 icmpv6 type echo-reply dup to ::1 device lo
  }
}
"""

FAMILY = "echoround_duplicate_replies_total"


def samples(e):
    return h.parse_metrics(e.get("/metrics")[2])


def series(all_samples, name, **labels):
    return {l.get("ip", ""): v for n, l, v in all_samples
            if n == name and all(l.get(k) == x for k, x in labels.items())}


def test():
    h.require_root()
    if shutil.which("nft") is None:
        h.skip("needs nft (Debian package nftables)")
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-duplicates-")
    ns = h.own_namespace()
    nft = os.path.join(tmp, "dup.nft")
    h.write_file(nft, DUPLICATE)
    h.sh("ip", "netns", "exec", ns.name, "nft", "-f", nft)
    cfg = os.path.join(tmp, "exporter.yml")
    h.write_file(cfg, CONFIG % ("", "a"))
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "exporter.log"))

    h.wait_until("3 cycles of duplicates", lambda: min(
        list(series(samples(e), FAMILY, group="each").values()) or [0]) >= 3, timeout=30)
    s = samples(e)
    dups = series(s, FAMILY, group="each")
    h.check(sorted(dups) == ["127.0.0.1", "::1"], "duplicates per target: %s" % dups)
    # One duplicate a request: as many as the requests, less the cycle under way.
    requests = series(s, "echoround_requests_total", group="each")
    for ip in ("127.0.0.1", "::1"):
        h.check(requests[ip] - 1 <= dups[ip] <= requests[ip],
                "%s: %s duplicates for %s requests" % (ip, dups[ip], requests[ip]))
    h.check(series(s, "echoround_replies_total", group="each")["127.0.0.1"] <= requests["127.0.0.1"],
            "a duplicate counted as a reply")
    whole = [(l, v) for n, l, v in s if n == FAMILY and l.get("group") == "whole"]
    h.check(len(whole) == 1 and "ip" not in whole[0][0] and whole[0][1] >= 1,
            "the aggregated group's duplicates: %s" % whole)
    text = e.get("/metrics")[2]
    h.check(text.count("# TYPE %s counter\n" % FAMILY) == 1, "one family header")

    req = urllib.request.Request("http://%s/metrics" % e.address, headers={
        "Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        body = resp.read()
    h.check(FAMILY.encode() in body, "the protobuf body has no %s" % FAMILY)

    # Reloads: labels only (the same table), then a host more (the counts carried over).
    for reloads, (site, extra) in enumerate((("b", ""), ("b", ", 127.0.0.4")), 1):
        before = series(samples(e), FAMILY, group="each")
        h.write_file(cfg, CONFIG % (extra, site))
        e.signal(signal.SIGHUP)
        h.wait_until("the reload", lambda: e.text().count('msg="configuration reloaded"') == reloads, timeout=20)
        after = series(samples(e), FAMILY, group="each", site=site)
        for ip, v in before.items():
            h.check(after.get(ip, 0) >= v, "reload to %r%s reset %s: %s -> %s" % (site, extra, ip, v, after))
    h.check("127.0.0.4" in series(samples(e), "echoround_requests_total", group="each"), "the host added")
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
