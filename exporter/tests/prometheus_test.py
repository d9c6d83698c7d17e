#!/usr/bin/env python3
"""A real Prometheus scrapes the exporter while it pings live and silent targets; the
test asks Prometheus' HTTP API for the reply rate, the loss and the round-trip quantiles.

Everything runs in a network namespace of the test's own: the exporter pings 127.0.0.1
and ::1 there, a veth peer namespace that answers at 192.0.2.2, and 192.0.2.3, where
nothing answers. Prometheus listens on 127.0.0.1 there, on a free port, with a
temporary configuration and storage folder. It loads the shipped rules
(cmake/exporter/rules.yml): they evaluate without error on what the exporter writes, the
recorded loss tells the silent target from the live ones, and of the alerts only the
silent target's is pending. Needs root.

  prometheus_test.py EXPORTER_BINARY
"""
import json
import os
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

import harness as h

RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "exporter",
                     "rules.yml")

CONFIG = """
groups:
  - name: loop
    hosts: [127.0.0.1, "::1"]
    interval: 200ms
    timeout: 100ms
  - name: link
    hosts: [192.0.2.2, 192.0.2.3]
    interval: 1s
    timeout: 500ms
    labels: {site: lab}
"""
WINDOW = "[12s]"
RUN_SECONDS = 16


def api(prom, path):
    with urllib.request.urlopen("http://%s/api/v1/%s" % (prom, path), timeout=10) as resp:
        data = json.load(resp)
    h.check(data["status"] == "success", "%s: %s" % (path, data))
    return data


def query(prom, expr):
    data = api(prom, "query?" + urllib.parse.urlencode({"query": expr}))
    return {r["metric"].get("ip", ""): float(r["value"][1]) for r in data["data"]["result"]}


def test():
    h.require_root()
    if shutil.which("prometheus") is None:
        h.skip("needs prometheus (Debian package prometheus)")
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-prom-")
    ns = h.own_namespace()
    h.link_with_peer(ns)
    e = h.exporter_with_config(binary, tmp, CONFIG)

    prom = "127.0.0.1:%d" % h.free_port()
    with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
        f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                "rule_files: ['%s']\n"
                "scrape_configs:\n  - job_name: echoround\n"
                "    static_configs: [{targets: ['%s']}]\n" % (os.path.abspath(RULES), e.address))
    p = h.Process(["prometheus", "--config.file=" + os.path.join(tmp, "prometheus.yml"),
                   "--storage.tsdb.path=" + os.path.join(tmp, "data"),
                   "--web.listen-address=" + prom], os.path.join(tmp, "prometheus.log"))
    p.wait_for("Server is ready to receive web requests", timeout=60)
    deadline = time.time() + 60
    while query(prom, 'up{job="echoround"}').get("") != 1.0:
        h.check(time.time() < deadline, "Prometheus does not scrape the exporter:\n" + p.text())
        time.sleep(0.5)
    time.sleep(RUN_SECONDS)

    requests = query(prom, "rate(echoround_requests_total%s)" % WINDOW)
    replies = query(prom, "rate(echoround_replies_total%s)" % WINDOW)
    loss = query(prom, "1 - increase(echoround_replies_total%s) / increase(echoround_requests_total%s)"
                 % (WINDOW, WINDOW))
    quantiles = {q: query(prom, "histogram_quantile(%s, rate(echoround_rtt_seconds_bucket%s))" % (q, WINDOW))
                 for q in ("0.5", "0.9")}
    observed = query(prom, "rate(echoround_rtt_seconds_count%s)" % WINDOW)
    print("requests/s", requests, "replies/s", replies, "loss", loss, "quantiles", quantiles)

    rate = {"127.0.0.1": 5, "::1": 5, "192.0.2.2": 1, "192.0.2.3": 1}  # per the intervals
    for ip, want in rate.items():
        h.check(0.7 * want <= requests.get(ip, 0) <= 1.3 * want,
                "%s: %s requests/s, want %d" % (ip, requests.get(ip), want))
    for ip in ("127.0.0.1", "::1", "192.0.2.2"):
        h.check(0.7 * rate[ip] <= replies[ip] <= 1.3 * rate[ip], "%s: %s replies/s" % (ip, replies[ip]))
        h.check(abs(loss[ip]) < 0.01, "%s: loss %s" % (ip, loss[ip]))
        h.check(abs(observed[ip] - replies[ip]) < 0.01, "%s: round trips %s" % (ip, observed[ip]))
    for ip in ("127.0.0.1", "::1"):
        for q, values in quantiles.items():
            h.check(0 < values[ip] < 0.001, "%s: %s-quantile of the RTT %s s" % (ip, q, values[ip]))
    h.check(replies["192.0.2.3"] == 0 and loss["192.0.2.3"] == 1, "192.0.2.3 answered")
    h.check(observed["192.0.2.3"] == 0, "192.0.2.3 has round trips")

    # What Prometheus scraped passes promtool too, and the site label is on the link group.
    _, _, text = e.get("/metrics")
    r = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    h.check(r.returncode == 0, "promtool check metrics:\n" + r.stdout)
    h.check('echoround_requests_total{group="link",host="192.0.2.3",ip="192.0.2.3",site="lab"}' in text,
            "no site label")
    check_rules(prom)
    overruns = query(prom, "echoround_cycle_overruns_total")
    h.check(all(v == 0 for v in overruns.values()), "overruns: %s" % overruns)
    e.stop_cleanly()


def check_rules(prom):
    groups = api(prom, "rules")["data"]["groups"]
    rules = [r for g in groups for r in g["rules"]]
    h.check(len(rules) >= 16, "rules loaded: %s" % [r["name"] for r in rules])
    bad = [(r["name"], r.get("lastError")) for r in rules if r["health"] != "ok"]
    h.check(not bad, "rules that do not evaluate: %s" % bad)
    loss = query(prom, "target:echoround_loss:ratio_rate5m")
    h.check(loss.get("192.0.2.3") == 1 and all(loss[ip] < 0.01 for ip in ("127.0.0.1", "::1", "192.0.2.2")),
            "recorded loss %s" % loss)
    p99 = query(prom, "target:echoround_rtt_seconds:p99_rate5m")
    h.check(all(0 < p99[ip] < 0.01 for ip in ("127.0.0.1", "::1")), "recorded p99 %s" % p99)
    groups = {r["metric"]["group"] for r in api(prom, "query?query=group:echoround_rtt_seconds:p50_rate5m")
              ["data"]["result"]}
    h.check(groups == {"loop", "link"}, "recorded group p50 for %s" % groups)
    alerts = [(a["labels"]["alertname"], a["labels"].get("ip"), a["state"])
              for a in api(prom, "alerts")["data"]["alerts"]]
    h.check(alerts == [("EchoroundTargetDown", "192.0.2.3", "pending")], "alerts: %s" % alerts)


if __name__ == "__main__":
    h.main(test)
