#!/usr/bin/env python3
"""Two real Prometheus servers scrape one exporter: one with native histograms on (it asks
for the protobuf format), one without (it gets the text format).

- The protobuf scrape holds every target, although its per-target families come in
  several messages each (a prefix of 1,022 hosts); the text scrape the same targets.
- echoround_rtt_seconds is a native histogram there, without classic buckets (none are
  configured); the group with its own schema and zero threshold too.
- histogram_quantile over the native histogram agrees with the one over the classic
  buckets of the text scrape within one classic bucket, and the native count with the
  replies.
- The shipped rules' round-trip quantiles come from the native histogram.

Everything runs in a network namespace of the test's own (loopback targets, and a veth
peer that answers at 192.0.2.2). Needs root.

  native_test.py EXPORTER_BINARY
"""
import bisect
import time

import harness as h

CONFIG = """
groups:
  - name: loop
    hosts: [127.0.0.1, "::1", 127.3.0.0/22]
    interval: 500ms
    timeout: 200ms
  - name: link
    hosts: [192.0.2.2]
    interval: 500ms
    timeout: 200ms
    native_schema: 1
    native_zero_threshold: 0.00001
"""
TARGETS = 2 + 1022 + 1  # the /22 without its network and broadcast addresses
WINDOW = "[15s]"
# The exporter's default classic bounds: 50 us doubling.
BOUNDS = [0.00005 * 2 ** i for i in range(20)]


query = h.prom_query
by_ip = h.by_ip


def classic_bucket(v):
    """The bounds (lo, hi] of the classic bucket that holds |v|."""
    i = bisect.bisect_left(BOUNDS, v)
    return (BOUNDS[i - 1] if i > 0 else 0, BOUNDS[i] if i < len(BOUNDS) else float("inf"))


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-native-")
    ns = h.own_namespace()
    h.link_with_peer(ns)
    e = h.exporter_with_config(binary, tmp, CONFIG)
    native, pn = h.prometheus(tmp, "native", [e.address], ["--enable-feature=native-histograms"])
    text, pt = h.prometheus(tmp, "text", [e.address])
    h.wait_scraped(native, pn)
    h.wait_scraped(text, pt)
    time.sleep(18)

    for prom in (native, text):
        n = by_ip(query(prom, "count(echoround_requests_total)")).get("")
        h.check(n == TARGETS, "%s holds %s targets, want %d" % (prom, n, TARGETS))
        n = by_ip(query(prom, "count(echoround_replies_total)")).get("")
        h.check(n == TARGETS, "%s holds %s reply series, want %d" % (prom, n, TARGETS))
    h.check(query(native, "echoround_rtt_seconds_bucket") == [], "classic buckets in the protobuf scrape")
    h.check(query(text, "echoround_rtt_seconds") == [], "a native histogram in the text scrape")
    natives = query(native, 'echoround_rtt_seconds{ip=~"127.0.0.1|::1|192.0.2.2"}')
    h.check(len(natives) == 3 and all("histogram" in r for r in natives), "native series: %s" % natives)
    link = [r for r in natives if r["metric"]["ip"] == "192.0.2.2"][0]
    buckets = link["histogram"][1]["buckets"]
    h.check(buckets, "no buckets in %s" % link)
    # Schema 1: each bound is sqrt(2) times the one below.
    for b in buckets:
        lo, hi = float(b[1]), float(b[2])
        h.check(abs(hi / lo - 2 ** 0.5) < 1e-9 or lo <= 0.00001, "bucket %s of schema 1" % b)

    count = by_ip(query(native, "histogram_count(rate(echoround_rtt_seconds%s))" % WINDOW))
    replies = by_ip(query(native, "rate(echoround_replies_total%s)" % WINDOW))
    # A scrape reads a target's histogram just before its replies: a cycle that ends in
    # between shows in the replies only, one count apart at either end of the window.
    # Two cycles a second; in a sanitizer build beside the other tests a cycle may start
    # late or a reply miss its 200 ms window, so the rate only has to show most of them:
    # what must hold is that every reply is in the histogram.
    for ip in ("127.0.0.1", "::1", "192.0.2.2", "127.3.3.254"):
        h.check(1.0 <= count.get(ip, 0) <= 2.5 and abs(count[ip] - replies[ip]) < 0.15,
                "%s: %s round trips/s, %s replies/s" % (ip, count.get(ip), replies.get(ip)))
    for q in ("0.5", "0.9", "0.99"):
        nq = by_ip(query(native, "histogram_quantile(%s, rate(echoround_rtt_seconds%s))" % (q, WINDOW)))
        cq = by_ip(query(text, "histogram_quantile(%s, rate(echoround_rtt_seconds_bucket%s))" % (q, WINDOW)))
        print("quantile", q, "native", {ip: nq.get(ip) for ip in ("127.0.0.1", "::1", "192.0.2.2")},
              "classic", {ip: cq.get(ip) for ip in ("127.0.0.1", "::1", "192.0.2.2")})
        for ip in ("127.0.0.1", "::1", "192.0.2.2"):
            lo, hi = classic_bucket(cq[ip])
            h.check(0 < nq[ip] and abs(nq[ip] - cq[ip]) <= hi - lo,
                    "%s: %s-quantile %s native, %s classic (bucket %s..%s)" % (ip, q, nq[ip], cq[ip], lo, hi))

    # The shipped rules read the native histogram where it is there.
    p99 = by_ip(query(native, "target:echoround_rtt_seconds:p99_rate5m"))
    h.check(len(p99) == TARGETS and all(0 < v < 0.5 for v in p99.values()),
            "recorded p99 of %d targets, e.g. %s" % (len(p99), list(p99.items())[:3]))
    groups = {r["metric"]["group"] for r in query(native, "group:echoround_rtt_seconds:p50_rate5m")}
    h.check(groups == {"loop", "link"}, "recorded group p50 for %s" % groups)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
