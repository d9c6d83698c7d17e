#!/usr/bin/env python3
"""Slow readers of /metrics against the memory that bodies in progress may hold.

4,094 loopback targets, one cycle an hour (so that the figures stay as they are), and
--web.max-scrape-memory=4MiB: one client may hold 2 MiB, the copy of the figures (some
0.2 MiB) and what its readers take (0.6 MiB each, 1 MiB with gzip).

- One client's slow readers (a small receive window, nothing read): the first ones get
  200 and share one copy of the figures; once its share is taken, its next request gets
  503 at once, with Retry-After, and the refusal is logged with its count.
- Meanwhile another client's scrapes succeed, text and protobuf, with and without gzip.
- The body that a slow reader finally reads whole is the body of a scrape of its own,
  byte for byte in its per-target families; so is every scrape made while the slow
  readers held the copy.
- Once the slow readers are gone, their client scrapes again.

As root everything runs in a network namespace of the test's own; otherwise on the
machine's loopback addresses (the cycles then fail without the privilege, and the
series are there all the same).

  scrape_memory_test.py EXPORTER_BINARY
"""
import gzip
import os
import re
import socket
import time

import harness as h

SLOW = "127.0.0.2"
OTHER = "127.0.0.3"
PROTOBUF_ACCEPT = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited")


def request(address, source, path="/metrics", headers=(), window=None):
    host, port = address.rsplit(":", 1)
    s = socket.socket()
    if window:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect((host, int(port)))
    text = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % path
    for name, value in headers:
        text += "%s: %s\r\n" % (name, value)
    s.sendall((text + "\r\n").encode())
    return s


def read_all(s):
    out = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        out += piece
    s.close()
    return out


def status_of(s):
    """The status of the reply on |s|, read from its first bytes (the rest stays)."""
    head = s.recv(64)
    m = re.match(rb"HTTP/1\.[01] (\d+) ", head)
    h.check(m, "not an HTTP reply: %r" % head)
    return int(m.group(1)), head


def body_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    h.check(re.match(rb"HTTP/1\.[01] 200 ", head), "not a 200: %r" % reply[:200])
    if b"Transfer-Encoding: chunked" in head:
        out = b""
        while body:
            size, _, rest = body.partition(b"\r\n")
            n = int(size.split(b";")[0], 16)
            if n == 0:
                break
            out += rest[:n]
            body = rest[n + 2:]
        body = out
    if b"Content-Encoding: gzip" in head:
        body = gzip.decompress(body)
    return body


def target_families(text):
    """The per-target families of a text body: what the copy of the figures holds."""
    at = text.find(b"# HELP echoround_requests_total")
    h.check(at > 0, "no per-target families: %r" % text[-300:])
    return text[at:]


def scrape(address, source, headers=()):
    return body_of(read_all(request(address, source, headers=headers)))


def test():
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-scrape-memory-")
    h.own_namespace()
    cfg = os.path.join(tmp, "memory.yml")
    h.write_file(cfg, "groups:\n  - {name: m, interval: 1h, hosts: [127.77.0.0/20]}\n")
    e = h.Exporter(binary, ["--config.file=" + cfg, "--web.max-scrape-memory=4MiB"],
                   os.path.join(tmp, "memory.log"))
    h.wait_until("the first cycle", lambda: re.search(
        r"^echoround_cycles_total\{[^}]*\} 1$", e.get("/metrics")[2], re.M))
    want = target_families(scrape(e.address, "127.0.0.1"))

    slow = []
    refused = None
    for _ in range(8):  # the connections one client may hold
        s = request(e.address, SLOW, window=4096)
        t0 = time.time()
        status, head = status_of(s)
        if status == 503:
            refused = (s, head, time.time() - t0)
            break
        h.check(status == 200, "a slow reader got %d" % status)
        slow.append((s, head))
    h.check(refused is not None, "8 slow readers of one client were all admitted")
    h.check(len(slow) >= 2, "%d slow readers admitted, not the first two" % len(slow))
    s, head, took = refused
    reply = head + read_all(s)
    h.check(took < 2, "the refusal took %.1f s" % took)
    h.check(b"Retry-After: 1" in reply, "no Retry-After: %r" % reply)
    e.wait_for(r'msg="scrapes refused for want of memory" count=1 .*last_client=127\.0\.0\.2')

    # Another client, while the slow readers hold the copy.
    for headers in ((), (("Accept-Encoding", "gzip"),)):
        h.check(target_families(scrape(e.address, OTHER, headers)) == want,
                "a text scrape beside the slow readers differs")
    for headers in ((("Accept", PROTOBUF_ACCEPT),), (("Accept", PROTOBUF_ACCEPT), ("Accept-Encoding", "gzip"))):
        body = scrape(e.address, OTHER, headers)
        h.check(b"echoround_rtt_seconds" in body and len(body) > 4094 * 20,
                "a protobuf scrape beside the slow readers: %d bytes" % len(body))

    # The slow readers' bodies, read whole at last.
    for s, head in slow:
        h.check(target_families(body_of(head + read_all(s))) == want, "a slow reader's body differs")
    h.wait_until("the slow client's next scrape", lambda: target_families(scrape(e.address, SLOW)) == want)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
