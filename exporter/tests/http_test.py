#!/usr/bin/env python3
"""The HTTP side of the exporter under clients that want every connection.

- HEAD /metrics (a streamed body) and HEAD / send headers and no body.
- One client holds at most its share of the connections: 2,000 more connects from it are
  refused and logged in a few lines whose counts add up to 2,000.
- 48 addresses (more for a larger table) that hold 2 connections each, half as many
  again as the table holds, and send nothing, reopened when closed: a new client's 40
  requests all succeed (it takes the place of the connection that has waited longest
  for its headers).
- From 127.0.0.2, 64 idle connections and 64 that send one header byte every 2 s, each
  reopened as soon as the exporter closes it, while a real Prometheus scrapes from
  127.0.0.1 every second: every scrape succeeds, and the attacker's connections are cut
  at their deadline however often they send a byte.

As root everything runs in a network namespace of the test's own; otherwise on the
machine's loopback addresses. The Prometheus part needs Debian's prometheus.

  http_test.py EXPORTER_BINARY
"""
import os
import re
import select
import shutil
import socket
import threading
import time

import harness as h

ATTACKER = "127.0.0.2"
FLOODER = "127.0.0.3"


def connect_from(source, address, timeout=5):
    host, port = address.rsplit(":", 1)
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((host, int(port)))
    return s


def exchange(address, data):
    """Sends |data| on a new connection and reads until the exporter closes it."""
    s = connect_from("127.0.0.1", address)
    s.sendall(data)
    out = b""
    while True:
        try:
            piece = s.recv(65536)
        except socket.timeout:
            break
        if not piece:
            break
        out += piece
    s.close()
    return out


def check_head(e):
    for path in ("/metrics", "/"):
        got = exchange(e.address, b"HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                       % path.encode())
        head, sep, body = got.partition(b"\r\n\r\n")
        h.check(sep and re.match(rb"HTTP/1\.[01] 200 ", head), "HEAD %s: %r" % (path, got))
        h.check(body == b"", "HEAD %s sent a body: %r" % (path, body[:80]))
        h.check(b"Content-Type:" in head, "HEAD %s: no Content-Type: %r" % (path, head))
        if path == "/":
            _, headers, text = e.get(path)
            h.check(b"Content-Length: %d\r\n" % len(text.encode()) in head + b"\r\n",
                    "HEAD / and GET / disagree on the length: %r" % head)


def refusal_counts(text):
    return [int(m.group(1)) for m in
            re.finditer(r'msg="connections refused" count=(\d+)', text)]


def check_refusals_logged_with_counts(binary, tmp):
    e = h.Exporter(binary, [], os.path.join(tmp, "flood.log"))
    # Its share: 8, and its share of the probes in flight for its probes.
    share = 8 + int(re.search(r"probes_per_client=(\d+)", e.text()).group(1))
    held = [connect_from(FLOODER, e.address) for _ in range(share)]
    time.sleep(0.3)
    refused = 0
    for _ in range(2000):
        s = connect_from(FLOODER, e.address)
        # A refused connection is closed by the exporter at once.
        r, _, _ = select.select([s], [], [], 5)
        try:
            ended = bool(r) and s.recv(1) == b""
        except ConnectionResetError:
            ended = True
        h.check(ended, "connection beyond the client's share was kept")
        s.close()
        refused += 1
    lines = refusal_counts(e.text())
    h.check(1 <= len(lines) <= 2, "%d refusal lines for 2,000 refusals" % len(lines))
    e.stop_cleanly()
    counts = refusal_counts(e.text())
    h.check(sum(counts) == refused, "refusal counts %s, want %d in all" % (counts, refused))
    h.check(len(counts) <= 3, "refusal lines: %s" % counts)
    for s in held:
        s.close()


def closed_by_peer(socks, timeout):
    """Those of |socks| that the exporter has closed, waiting at most |timeout| s."""
    r, _, _ = select.select(list(socks), [], [], timeout)
    out = []
    for s in r:
        try:
            ended = s.recv(4096) == b""
        except OSError:
            ended = True
        if ended:
            out.append(s)
    return out


def open_from(source, address):
    """A non-blocking connection from |source|, or None when connecting fails."""
    try:
        s = connect_from(source, address, timeout=2)
    except OSError:
        return None
    s.setblocking(False)
    return s


class Attacker:
    """Idle and trickling connections from one address, reopened when closed."""

    def __init__(self, address, idle, trickle, seconds):
        self.address = address
        self.stop_at = time.time() + seconds
        self.opened = 0
        self.cut = 0
        self.thread = threading.Thread(target=self.run, args=(idle, trickle))
        self.thread.start()

    def open(self):
        s = open_from(ATTACKER, self.address)
        self.opened += s is not None
        return s

    def run(self, idle, trickle):
        conns = {}  # socket -> [next byte time or None for an idle one, bytes sent]
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        closed = [False] * idle + [True] * trickle  # what to open: trickling or not
        next_open = 0
        while time.time() < self.stop_at:
            now = time.time()
            if closed and now >= next_open:
                # Reopens in bursts ten times a second, not in a busy loop.
                for trickling in closed:
                    s = self.open()
                    if s:
                        conns[s] = [now if trickling else None, 0]
                closed = []
                next_open = now + 0.1
            for s in closed_by_peer(conns, 0.1):
                self.cut += 1
                closed.append(conns.pop(s)[0] is not None)
                s.close()
            now = time.time()
            for s, state in conns.items():
                if state[0] is not None and state[0] <= now:
                    try:
                        s.send(request[state[1] % len(request):][:1])
                        state[1] += 1
                    except OSError:
                        pass
                    state[0] = now + 2
        for s in conns:
            s.close()

    def join(self):
        self.thread.join()


class Crowd:
    """|addresses| client addresses that each hold |each| connections and send nothing,
    each reopened as soon as the exporter closes it."""

    def __init__(self, address, addresses, each, seconds):
        self.address = address
        self.sources = ["127.0.%d.%d" % (3 + i // 250, i % 250 + 1) for i in range(addresses)]
        self.each = each
        self.stop_at = time.time() + seconds
        self.held = 0  # connections open for half a second or more, at the last look
        self.opened = 0
        self.closed = 0
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        conns = {}  # socket -> its source, the time it was opened
        want = {src: self.each for src in self.sources}
        next_open = 0
        while time.time() < self.stop_at:
            now = time.time()
            if now >= next_open:
                # Reopens ten times a second, not in a busy loop.
                for src in self.sources:
                    while want[src] > 0:
                        s = open_from(src, self.address)
                        if s is None:
                            break
                        self.opened += 1
                        conns[s] = (src, now)
                        want[src] -= 1
                next_open = now + 0.1
                self.held = sum(1 for _, t in conns.values() if now - t >= 0.5)
                self.ready.set()
            for s in closed_by_peer(conns, 0.05):
                self.closed += 1
                want[conns.pop(s)[0]] += 1
                s.close()
        for s in conns:
            s.close()
        self.ready.set()

    def join(self):
        self.thread.join()


def scrape_from(source, address):
    """One GET /metrics on a new connection from |source|: the status line, or the error."""
    try:
        s = connect_from(source, address, timeout=10)
        out = h.request_on(s, "/metrics")
        s.close()
        return out.split(b"\r\n", 1)[0].decode()
    except OSError as err:
        return "error: %s" % err


def check_newcomer_among_crowd(binary, tmp):
    """48 client addresses (or more, for a larger table) that hold 2 connections each,
    half as many again as the connection table holds, and send nothing: a new scraper's
    40 requests all succeed, as a newcomer takes the place of the connection that has
    waited longest for its headers. The table is 64 connections and one per probe in
    flight, which a low open-files limit keeps few."""
    e = h.Exporter(binary, ["127.0.0.1"], os.path.join(tmp, "crowd.log"),
                   prefix=["prlimit", "--nofile=160:160"])
    table = 64 + int(e.wait_for(r"msg=listening .*probes_in_flight=(\d+)").group(1))
    addresses = max(48, (table * 3 + 3) // 4)
    crowd = Crowd(e.address, addresses, 2, 60)
    crowd.ready.wait(10)
    time.sleep(1)
    held = crowd.held
    results = []
    started = time.time()
    for _ in range(40):
        results.append(scrape_from("127.0.9.1", e.address))
        time.sleep(0.1)
    took = time.time() - started
    crowd.stop_at = 0
    crowd.join()
    ok = results.count("HTTP/1.1 200 OK")
    print("crowd of %d addresses held %d connections of a table of %d (opened %d, closed %d); "
          "the newcomer's requests: %d of %d succeeded in %.1f s" %
          (addresses, held, table, crowd.opened, crowd.closed, ok, len(results), took))
    # Connections come and go as newcomers take places (more slowly under a sanitizer);
    # the lines about displaced ones below show that the table was full.
    h.check(table * 3 // 4 <= held <= table, "the crowd held %d connections of %d" % (held, table))
    h.check(ok == len(results), "a newcomer's requests failed: %s" %
            sorted(set(r for r in results if r != "HTTP/1.1 200 OK")))
    e.stop_cleanly()
    h.check("msg=\"connections closed for new clients\"" in e.text(), "no line about the displaced ones")


def check_scrapes_under_attack(binary, tmp):
    if shutil.which("prometheus") is None:
        print("note: prometheus not installed; the attack test is left out")
        return
    e = h.Exporter(binary, ["127.0.0.1"], os.path.join(tmp, "attacked.log"))
    p, prom = h.start_prometheus(tmp, "  - job_name: echoround\n    scrape_timeout: 900ms\n"
                                      "    static_configs: [{targets: ['%s']}]\n" % e.address)
    h.wait_until("a first scrape",
                 lambda: h.prometheus_values(prom, 'up{job="echoround"}') == [1.0], 60)
    attack_seconds = 25
    attacker = Attacker(e.address, 64, 64, attack_seconds)
    time.sleep(attack_seconds)
    attacker.join()
    window = "[%ds]" % (attack_seconds - 2)
    ups = h.prometheus_values(prom, 'count_over_time(up{job="echoround"}%s)' % window)
    worst = h.prometheus_values(prom, 'min_over_time(up{job="echoround"}%s)' % window)
    print("scrapes during the attack:", ups, "worst up:", worst,
          "attacker opened", attacker.opened, "cut", attacker.cut)
    h.check(ups and ups[0] >= attack_seconds - 6, "too few scrapes: %s" % ups)
    h.check(worst == [1.0], "a scrape failed during the attack: min(up) %s" % worst)
    # The trickling connections were cut at their deadline, and the idle ones too.
    h.check(attacker.cut >= 8, "the attacker's connections were not cut: %d" % attacker.cut)
    h.check("connections cut at their deadline" in e.text(), "no line about the cuts")
    p.stop()
    e.stop_cleanly()


def test():
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-http-")
    h.own_namespace()
    e = h.Exporter(binary, ["127.0.0.1"], os.path.join(tmp, "exporter.log"))
    check_head(e)
    e.stop_cleanly()
    check_refusals_logged_with_counts(binary, tmp)
    check_newcomer_among_crowd(binary, tmp)
    check_scrapes_under_attack(binary, tmp)


if __name__ == "__main__":
    h.main(test)
