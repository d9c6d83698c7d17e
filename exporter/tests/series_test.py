#!/usr/bin/env python3
"""Series control per group and per-target labels, on the running daemon.

- `counters: prefix/24` and `histogram: group` over a /22 of loopback addresses (1,022
  hosts): 4 series of requests and of replies (one per /24, labelled `prefix`), each
  the sum of its targets, and one histogram for the group; `counters: group` and `histogram: none`: one
  series each and no histogram; per target (the default) as before.
- /map.json still has every target, each with its own state.
- A host entry's labels are on its target's series (beside the group's, in their place
  where a name is the same), not on the other targets'.
- A reload that keeps a group's series keeps its aggregated counters growing; the
  protobuf scrape carries the same aggregates.

Everything runs in a network namespace of the test's own. Needs root.

  series_test.py EXPORTER_BINARY
"""
import json
import re
import signal
import urllib.request

import harness as h

CONFIG = """
groups:
  - name: sweep
    hosts: [127.5.0.0/22]
    interval: 300ms
    timeout: 100ms
    counters: prefix/24
    histogram: group
    labels: {site: lab}
  - name: whole
    hosts: [127.6.0.0/24, "::1"]
    interval: 300ms
    timeout: 100ms
    counters: group
    histogram: none
  - name: each
    hosts:
      - 127.0.0.1
      - host: 127.0.0.2
        labels: {rack: r7, site: own}
    interval: 300ms
    timeout: 100ms
    labels: {site: lab}
"""


def scrape(e):
    _, _, text = e.get("/metrics")
    return text, h.parse_metrics(text)


def series(samples, name, **labels):
    return [(l, v) for n, l, v in samples if n == name and all(l.get(k) == x for k, x in labels.items())]


def protobuf_size(e):
    req = urllib.request.Request("http://%s/metrics" % e.address, headers={
        "Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        h.check(resp.headers["Content-Type"].startswith("application/vnd.google.protobuf"),
                "protobuf answered as %s" % resp.headers["Content-Type"])
        return resp.read()


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-series-")
    h.own_namespace()
    e = h.exporter_with_config(binary, tmp, CONFIG)
    h.wait_until("every sweep target counted 3 times", lambda: all(
        v >= 3 * 255 for _, v in series(scrape(e)[1], "echoround_replies_total", group="sweep")) and len(
        series(scrape(e)[1], "echoround_replies_total", group="sweep")) == 4, timeout=30)
    text, samples = scrape(e)

    # sweep: a series per /24 with the group's labels and no host or ip.
    req = series(samples, "echoround_requests_total", group="sweep")
    prefixes = sorted(l["prefix"] for l, _ in req)
    h.check(prefixes == ["127.5.%d.0/24" % i for i in range(4)], "sweep prefixes %s" % prefixes)
    h.check(all(set(l) == {"group", "site", "prefix"} for l, _ in req), "sweep labels %s" % req[:2])
    rep = {l["prefix"]: v for l, v in series(samples, "echoround_replies_total", group="sweep")}
    reqs = {l["prefix"]: v for l, v in req}
    # The /22's first and last /24 lack its network and broadcast address.
    hosts = {"127.5.0.0/24": 255, "127.5.1.0/24": 256, "127.5.2.0/24": 256, "127.5.3.0/24": 255}
    h.check(all(rep[p] <= reqs[p] and reqs[p] % hosts[p] == 0 for p in reqs), "sweep %s / %s" % (rep, reqs))
    count = series(samples, "echoround_rtt_seconds_count", group="sweep")
    h.check(len(count) == 1 and set(count[0][0]) == {"group", "site"}, "sweep histogram %s" % count)
    h.check(count[0][1] >= sum(rep.values()) - 1022, "sweep histogram count %s, replies %s" % (count, rep))
    # whole: one series each, no histogram; each: per target.
    whole = series(samples, "echoround_requests_total", group="whole")
    h.check(len(whole) == 1 and set(whole[0][0]) == {"group"} and whole[0][1] % 255 == 0, "whole %s" % whole)
    h.check(series(samples, "echoround_rtt_seconds_count", group="whole") == [], "whole has a histogram")
    h.check("echoround_rtt_seconds_bucket{group=\"whole\"" not in text, "whole has buckets")
    each = {l["ip"]: l for l, _ in series(samples, "echoround_requests_total", group="each")}
    h.check(each["127.0.0.1"] == {"group": "each", "host": "127.0.0.1", "ip": "127.0.0.1", "site": "lab"},
            "each .1 labels %s" % each)
    h.check(each["127.0.0.2"] == {"group": "each", "host": "127.0.0.2", "ip": "127.0.0.2", "rack": "r7",
                                  "site": "own"}, "each .2 labels %s" % each)
    h.check(len(series(samples, "echoround_rtt_seconds_count", group="each")) == 2, "each histograms")
    # The group families keep the group's labels.
    h.check(series(samples, "echoround_targets", group="each")[0][0] == {"group": "each", "site": "lab"},
            "group labels %s" % series(samples, "echoround_targets", group="each"))
    per_target = len(re.findall(r"^echoround_(requests|replies)_total\{", text, re.M))
    h.check(per_target == 2 * (4 + 1 + 2), "%d counter series" % per_target)
    # Late replies only where there were some (loopback has none).
    late = [v for n, _, v in samples if n == "echoround_late_replies_total"]
    h.check(len(late) <= 4 + 1 + 2 and all(v > 0 for v in late), "late series %s" % late)

    # The map still has each target with its own figures.
    m = json.loads(e.get("/map.json")[2])
    sweep = m["groups"][0]
    h.check(len(sweep["ip"]) == 1022 and len(sweep["state"]) == len(sweep["ip"]),
            "map of sweep: %d cells, %d states" % (len(sweep["ip"]), len(sweep["state"])))

    # A reload that keeps the series keeps their counts; the protobuf body holds the same.
    before = reqs["127.5.0.0/24"]
    h.write_file(e.proc.args[-1].split("=", 1)[1],
                 CONFIG.replace("hosts: [127.5.0.0/22]", "hosts: [127.5.0.0/22, 127.5.4.1]"))
    e.signal(signal.SIGHUP)
    e.wait_for("msg=\"configuration reloaded\"", timeout=20)
    h.wait_until("the new prefix", lambda: series(scrape(e)[1], "echoround_requests_total",
                                                  prefix="127.5.4.0/24"))
    after = {l["prefix"]: v for l, v in series(scrape(e)[1], "echoround_requests_total", group="sweep")}
    h.check(after["127.5.0.0/24"] >= before, "reload reset the aggregate: %s -> %s" % (before, after))
    body = protobuf_size(e)
    h.check(b"127.5.3.0/24" in body and b"127.5.3.7" not in body, "protobuf body of the aggregates")
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
