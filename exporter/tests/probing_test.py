#!/usr/bin/env python3
"""How the daemon probes: what counts as a reply, and what a cycle needs.

- Late replies: a host that answers every request after the timeout (in the next
  cycle's window) gets no replies and no round trips, only late replies; the map shows
  the cell as not replying, with its late cycles, never as fast.

Needs root (namespaces, raw sockets).

  probing_test.py EXPORTER_BINARY
"""
import json
import os
import sys

import harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
DELAYED_ECHO = os.path.join(HERE, "delayed_echo.py")


def metrics(e):
    return h.parse_metrics(e.get("/metrics")[2])


def of_ip(samples, name, ip):
    return h.value(samples, name, ip=ip)


def check_late_replies(binary, tmp, here):
    peer = h.link_with_peer(here)
    h.sh(*peer.exec_argv(["sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"]))
    # Every reply 600 ms late: after the 200 ms window, inside the next cycle's.
    late = h.Process(peer.exec_argv([sys.executable, DELAYED_ECHO, "--delay", "0.6",
                                     "--seconds", "60"]), os.path.join(tmp, "late.log"))
    late.wait_for("^answering$")
    e = h.exporter_with_config(binary, tmp, """groups:
  - {name: g, hosts: [192.0.2.2, 127.0.0.1], interval: 500ms, timeout: 200ms}
""", "late")
    h.wait_until("four late cycles", lambda: of_ip(metrics(e), "echoround_late_replies_total",
                                                   "192.0.2.2") >= 4)
    s = metrics(e)
    for name, want in (("echoround_replies_total", 0), ("echoround_rtt_seconds_count", 0)):
        h.check(of_ip(s, name, "192.0.2.2") == want, "%s of the late host: %s" % (
            name, of_ip(s, name, "192.0.2.2")))
    h.check(of_ip(s, "echoround_replies_total", "127.0.0.1") >= 4 and
            of_ip(s, "echoround_late_replies_total", "127.0.0.1") == 0, "the prompt host's figures")
    requests = of_ip(s, "echoround_requests_total", "192.0.2.2")
    h.check(of_ip(s, "echoround_late_replies_total", "192.0.2.2") <= requests,
            "more late replies than requests")
    h.check(h.value(s, "echoround_foreign_replies_total", group="g") >= 4, "group's late replies")
    m = json.loads(e.get("/map.json")[2])["groups"][0]
    cell = m["ip"].index("192.0.2.2")
    h.check(m["rtt"][cell] == -1 and m["recent"][cell] == 0 and m["late"][cell] != 0,
            "map cell of the late host: rtt %s recent %s late %s" % (
                m["rtt"][cell], m["recent"][cell], m["late"][cell]))
    other = m["ip"].index("127.0.0.1")
    h.check(m["rtt"][other] >= 0 and m["late"][other] == 0, "map cell of the prompt host")
    e.stop_cleanly()
    late.stop()


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-probing-")
    here = h.own_namespace()
    check_late_replies(binary, tmp, here)


if __name__ == "__main__":
    h.main(test)
