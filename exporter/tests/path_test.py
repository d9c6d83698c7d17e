#!/usr/bin/env python3
"""What the exporter tells of the path to a target: the hop limit of its replies, and
whether its requests pass unfragmented.

In a namespace of the test's own, with its IPv4 TTL at 77 and the loopback's IPv6 hop
limit at 78, and a veth peer at 192.0.2.2 whose TTL is 100, over a link with an MTU of
1280 (nothing answers at 192.0.2.3):
- reply_hop_limit: the group's targets that reply have echoround_reply_hop_limit with
  their replies' TTL or hop limit (77, 78, 100), a target that does not reply has none,
  and a group without the option, whose targets share the cycle, has none either; a
  reload that turns it off takes the series away;
- dont_fragment: a group of 1,400-byte requests gets its replies in fragments; the same
  group with dont_fragment gets none, its requests fail their write ("message too
  long") and count in echoround_write_errors_total, and its cycle is its own;
- /probe: probe_icmp_reply_hop_limit of the last reply, none without a reply; a probe's
  dont_fragment in its query sets or clears its group's, and a bad one is refused.
Needs root.

  path_test.py EXPORTER_BINARY
"""
import os
import signal
import urllib.error
import urllib.request

import harness as h

CONFIG = """
groups:
  - name: hops
    hosts: [127.0.0.1, "::1", 192.0.2.2, 192.0.2.3]
    interval: 300ms
    timeout: 200ms
    reply_hop_limit: %s
  - name: plain
    hosts: [192.0.2.2]
    interval: 300ms
    timeout: 200ms
  - name: big
    hosts: [192.0.2.2]
    interval: 300ms
    timeout: 200ms
    size: 1400
  - name: big_df
    hosts: [192.0.2.2]
    interval: 300ms
    timeout: 200ms
    size: 1400
    dont_fragment: true
"""


def metrics(e):
    return h.parse_metrics(e.get("/metrics")[2])


def hop_limits(samples):
    return {(l["group"], l["ip"]): v for n, l, v in samples if n == "echoround_reply_hop_limit"}


def check_hop_limits(e):
    want = {("hops", "127.0.0.1"): 77, ("hops", "::1"): 78, ("hops", "192.0.2.2"): 100}
    got = h.wait_until("hop limits", lambda: hop_limits(metrics(e)) == want and want, 20)
    h.check(got == want, "%s" % got)


def check_dont_fragment(e):
    def replies(samples, group):
        return h.value(samples, "echoround_replies_total", group=group, ip="192.0.2.2")

    def requests_of(samples, group):
        return h.value(samples, "echoround_requests_total", group=group, ip="192.0.2.2")

    # The two groups cycle on Pingers of their own, which a loaded machine may start apart.
    samples = h.wait_until("fragmented replies",
                           lambda: (lambda s: replies(s, "big") >= 2 and requests_of(s, "big_df") >= 2 and s)(
                               metrics(e)), 20)
    requests = requests_of(samples, "big_df")
    h.check(requests >= 2 and replies(samples, "big_df") == 0,
            "don't-fragment: %s requests, %s replies" % (requests, replies(samples, "big_df")))
    h.check(h.value(samples, "echoround_write_errors_total", group="big_df") >= requests - 1,
            "the requests too big failed their writes")
    h.check(h.value(samples, "echoround_write_errors_total", group="big") == 0, "the others' did not")
    h.check(h.value(samples, "echoround_write_errors_total", group="plain") == 0, "the others' did not")
    lines = [l for l in h.log_lines(e.text()) if "request writes failed" in l]
    h.check(len(lines) == 1 and "group=big_df" in lines[0] and
            'first="write ip4:icmp 0.0.0.0->192.0.2.2: sendto: message too long"' in lines[0],
            "the log: %s" % lines)


def probe(e, query):
    try:
        with urllib.request.urlopen("http://%s/probe?%s" % (e.address, query), timeout=30) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


def check_probes(e):
    cases = [
        ("target=192.0.2.2&group=hops", 1, 100),
        ("target=::1&group=hops", 1, 78),
        ("target=192.0.2.2&group=plain", 1, 100),  # whatever the group's series
        ("target=192.0.2.3&group=hops", 0, None),
        ("target=192.0.2.2&group=big", 1, 100),
        ("target=192.0.2.2&group=big&dont_fragment=true", 0, None),
        ("target=192.0.2.2&group=big_df", 0, None),
        ("target=192.0.2.2&group=big_df&dont_fragment=false", 1, 100),
    ]
    for query, success, hops in cases:
        status, text = probe(e, query)
        h.check(status == 200, "%s: %d %s" % (query, status, text))
        samples = h.parse_metrics(text)
        got = [v for n, l, v in samples if n == "probe_icmp_reply_hop_limit"]
        h.check(h.value(samples, "probe_success") == success and got == ([hops] if hops else []),
                "%s: success %s, hop limit %s" % (query, h.value(samples, "probe_success"), got))
    status, text = probe(e, "target=192.0.2.2&group=big&dont_fragment=true&debug=true")
    h.check(status == 200 and "sendto: message too long" in text, "the probe's log: %s" % text)
    status, text = probe(e, "target=192.0.2.2&group=big&dont_fragment=maybe")
    h.check(status == 400 and text == 'invalid dont_fragment "maybe": want true or false\n',
            "%d %r" % (status, text))


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-path-")
    ns = h.own_namespace()
    peer = h.link_with_peer(ns, mtu=1280)
    h.sh(*ns.exec_argv(["sysctl", "-q", "-w", "net.ipv4.ip_default_ttl=77"]))
    h.sh(*ns.exec_argv(["sysctl", "-q", "-w", "net.ipv6.conf.lo.hop_limit=78"]))
    h.sh(*peer.exec_argv(["sysctl", "-q", "-w", "net.ipv4.ip_default_ttl=100"]))
    cfg = os.path.join(tmp, "exporter.yml")
    h.write_file(cfg, CONFIG % "true")
    e = h.Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, "exporter.log"),
                   prefix=ns.exec_argv([]))
    check_hop_limits(e)
    check_dont_fragment(e)
    check_probes(e)

    h.write_file(cfg, CONFIG % "false")
    e.signal(signal.SIGHUP)
    e.wait_for("msg=\"configuration reloaded\"", 20)
    h.wait_until("no hop limits", lambda: not hop_limits(metrics(e)), 10)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
