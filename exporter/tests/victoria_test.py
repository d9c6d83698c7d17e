#!/usr/bin/env python3
"""VictoriaMetrics scraping the exporter itself: the counters and the classic round-trip
buckets arrive, so loss and quantiles can be asked of it with the same PromQL as of a
Prometheus. (A Prometheus that remote-writes native histograms to VictoriaMetrics loses
them; scraping the exporter directly is the path that keeps the round trips.)

Everything runs in a network namespace of the test's own: the exporter pings 127.0.0.1
and ::1 there and 192.0.2.3 behind a veth link, where nothing answers; VictoriaMetrics listens on 127.0.0.1
there, on a free port, with a temporary storage folder. Needs root and the Debian
package victoria-metrics.

  victoria_test.py EXPORTER_BINARY
"""
import os
import shutil
import time
import urllib.request

import harness as h

CONFIG = """
rtt_buckets: [0.0001, 0.001, 0.01, 0.1, 1]
groups:
  - name: loop
    hosts: [127.0.0.1, "::1", 192.0.2.3]
    interval: 200ms
    timeout: 100ms
"""
WINDOW = "[10s]"


def vm_query(vm, expr):
    """{ip: value} of an instant query: VictoriaMetrics answers Prometheus' query API."""
    return h.by_ip(h.prom_query(vm, expr))


def test():
    h.require_root()
    if shutil.which("victoria-metrics") is None:
        h.skip("needs victoria-metrics (Debian package victoria-metrics)")
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-vm-")
    ns = h.own_namespace()
    h.check(ns is not None, "no namespace")
    h.link_with_peer(ns)
    e = h.exporter_with_config(binary, tmp, CONFIG)

    listen = "127.0.0.1:%d" % h.free_port()
    scrape = os.path.join(tmp, "scrape.yml")
    h.write_file(scrape, "global: {scrape_interval: 1s}\n"
                         "scrape_configs:\n  - job_name: echoround\n"
                         "    static_configs: [{targets: ['%s']}]\n" % e.address)
    vm = h.Process(["victoria-metrics", "-httpListenAddr=" + listen,
                    "-storageDataPath=" + os.path.join(tmp, "vm"),
                    "-promscrape.config=" + scrape, "-search.latencyOffset=0s",
                    "-search.disableCache", "-retentionPeriod=1d"],
                   os.path.join(tmp, "vm.log"))
    vm.wait_for("started VictoriaMetrics in", timeout=60)

    def answering():
        try:
            with urllib.request.urlopen("http://%s/health" % listen, timeout=2) as resp:
                return resp.status == 200
        except OSError:
            return False
    h.wait_until("VictoriaMetrics answering on %s" % listen, answering, timeout=60)

    def scraped():
        up = vm_query(listen, "up")
        return up.get("") == 1 and vm_query(listen, "echoround_requests_total")
    h.wait_until("scraped series in VictoriaMetrics", scraped, timeout=60)
    time.sleep(12)

    replies = vm_query(listen, "rate(echoround_replies_total%s)" % WINDOW)
    loss = vm_query(listen, "1 - increase(echoround_replies_total%s) / increase(echoround_requests_total%s)"
                    % (WINDOW, WINDOW))
    p50 = vm_query(listen, "histogram_quantile(0.5, rate(echoround_rtt_seconds_bucket%s))" % WINDOW)
    print("replies/s", replies, "loss", loss, "p50", p50)
    for ip in ("127.0.0.1", "::1"):
        h.check(3 <= replies.get(ip, 0) <= 7, "%s: %s replies/s, want 5" % (ip, replies.get(ip)))
        h.check(abs(loss.get(ip, 1)) < 0.05, "%s: loss %s" % (ip, loss.get(ip)))
        h.check(0 < p50.get(ip, 0) <= 0.0001, "%s: median round trip %s s" % (ip, p50.get(ip)))
    h.check(replies.get("192.0.2.3") == 0 and loss.get("192.0.2.3") == 1,
            "192.0.2.3: replies %s loss %s" % (replies.get("192.0.2.3"), loss.get("192.0.2.3")))
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
