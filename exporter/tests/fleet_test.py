#!/usr/bin/env python3
"""A fleet on existing engines: two exporters split a prefix by --shard, each scraped by
a Prometheus of its own, both remote-writing into a third (a receiver that scrapes
nothing and has the shipped rules).

- One query on the third sees every target exactly once (the shards' series are
  disjoint, `instance` tells which exporter pinged), with the values each shard's own
  Prometheus scraped, and remote write failed, dropped and retried no sample.
- The shipped rules evaluate there (and only there) over the whole fleet: the recorded loss has every
  target, the group's loss and quantiles one series across both shards, and only the
  silent target's alert is pending.

Everything runs in a network namespace of the test's own: 127.8.0.0/24 on its loopback,
and 192.0.2.3 through a veth link where nothing answers. Needs root.

  fleet_test.py EXPORTER_BINARY
"""
import time
import urllib.parse
import urllib.request

import harness as h

CONFIG = """
groups:
  - name: fleet
    hosts: [127.8.0.0/24, 192.0.2.3]
    interval: 500ms
    timeout: 200ms
"""
TARGETS = 254 + 1  # the /24's hosts and 192.0.2.3


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-fleet-")
    ns = h.own_namespace()
    h.link_with_peer(ns)
    central, pc = h.prometheus(tmp, "central", [], ["--web.enable-remote-write-receiver"])
    shards = []
    for k in (1, 2):
        cfg = "%s/shard%d.yml" % (tmp, k)
        h.write_file(cfg, CONFIG)
        e = h.Exporter(binary, ["--config.file=" + cfg, "--shard=%d/2" % k], "%s/shard%d.log" % (tmp, k))
        # The rules run on the central Prometheus only: a group's recorded series are the
        # same on every shard, and would collide there.
        prom, p = h.prometheus(tmp, "probe%d" % k, [e.address], rules=False, config=(
            "remote_write:\n  - url: http://%s/api/v1/write\n"
            "    queue_config: {batch_send_deadline: 1s}\n" % central))
        h.wait_scraped(prom, p)
        shards.append((e, prom))

    # Each shard pings part of the set; together all of it, each target once.
    per_shard = [h.by_ip(h.prom_query(prom, "echoround_requests_total")) for _, prom in shards]
    h.check(all(len(s) > 50 for s in per_shard), "shard sizes %s" % [len(s) for s in per_shard])
    h.check(not set(per_shard[0]) & set(per_shard[1]), "shards overlap")
    h.check(len(per_shard[0]) + len(per_shard[1]) == TARGETS, "shards hold %s" % [len(s) for s in per_shard])

    def central_sees_all():
        counts = h.prom_query(central, "count by (ip) (echoround_requests_total)")
        return len(counts) == TARGETS and all(float(r["value"][1]) == 1 for r in counts)
    h.wait_until("every target exactly once on the central Prometheus", central_sees_all, timeout=120)
    instances = {r["metric"]["instance"] for r in h.prom_query(central, "echoround_requests_total")}
    h.check(instances == {e.address for e, _ in shards}, "instances %s" % instances)

    # The rules evaluate there over the whole fleet.
    # Rates over the first seconds of a series extrapolate unevenly; they settle.
    last = {}

    def recorded():
        last.clear()
        last.update(h.by_ip(h.prom_query(central, "target:echoround_loss:ratio_rate5m")))
        return len(last) == TARGETS and last["192.0.2.3"] == 1 and all(
            abs(v) < 0.05 for ip, v in last.items() if ip != "192.0.2.3")
    deadline = time.time() + 120
    while not recorded():
        h.check(time.time() < deadline, "recorded loss %s" % {ip: v for ip, v in last.items() if v != 0})
        time.sleep(1)
    check_same_values(central, shards)
    group = h.prom_query(central, "group:echoround_loss:ratio_rate5m")
    h.check(len(group) == 1 and abs(float(group[0]["value"][1]) - 1 / TARGETS) < 0.02,
            "group loss %s" % group)
    p99 = h.prom_query(central, "group:echoround_rtt_seconds:p99_rate5m")
    h.check(len(p99) == 1 and 0 < float(p99[0]["value"][1]) < 0.2, "group p99 %s" % p99)
    rules = [r for g in h.prom_api(central, "rules")["groups"] for r in g["rules"]]
    bad = [(r["name"], r.get("lastError")) for r in rules if r["health"] != "ok"]
    h.check(rules and not bad, "rules that do not evaluate on the central Prometheus: %s" % bad)
    deadline = time.time() + 30
    while True:
        # Of the targets' alerts (a loaded machine may also show local drops pending).
        alerts = [(a["labels"]["alertname"], a["labels"].get("ip")) for a in h.prom_api(central, "alerts")["alerts"]
                  if a["labels"].get("ip")]
        if alerts == [("EchoroundTargetDown", "192.0.2.3")]:
            break
        h.check(time.time() < deadline, "alerts on the central Prometheus: %s" % alerts)
        time.sleep(1)
    for _, prom in shards:
        check_remote_write(prom)
    for e, _ in shards:
        e.stop_cleanly()


def query_at(prom, expr, at):
    """{ip: value} of |expr| at the time |at|."""
    return h.by_ip(h.prom_api(prom, "query?" + urllib.parse.urlencode(
        {"query": expr, "time": "%.3f" % at}))["result"])


def check_same_values(central, shards):
    """The central Prometheus holds, for a moment just past, what each shard scraped
    (once remote write has brought that moment)."""
    for e, prom in shards:
        # A moment that the shard's own Prometheus has scraped.
        h.wait_until("samples 3 s old on %s" % prom, lambda: h.prom_query(
            prom, "count(echoround_requests_total offset 3s)"), timeout=30)
        at = time.time() - 2
        deadline = time.time() + 20
        while True:
            scraped = query_at(prom, "echoround_requests_total", at)
            there = query_at(central, 'echoround_requests_total{instance="%s"}' % e.address, at)
            if (scraped and scraped == there) or time.time() > deadline:
                break
            time.sleep(0.5)
        h.check(scraped and scraped == there, "shard %s scraped %s, the central one holds %s"
                % (e.address, scraped, there))


def check_remote_write(prom):
    with urllib.request.urlopen("http://%s/metrics" % prom, timeout=10) as resp:
        own = h.parse_metrics(resp.read().decode())
    sent = h.value(own, "prometheus_remote_storage_samples_total")
    h.check(sent and sent > 0, "%s sent %s samples" % (prom, sent))
    for name in ("prometheus_remote_storage_samples_failed_total",
                 "prometheus_remote_storage_samples_dropped_total",
                 "prometheus_remote_storage_samples_retried_total"):
        h.check(h.value(own, name) == 0, "%s: %s %s" % (prom, name, h.value(own, name)))


if __name__ == "__main__":
    h.main(test)
