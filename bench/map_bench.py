#!/usr/bin/env python3
"""The map page at 65,536 cells: the time to its first paint in headless Chromium and the
size of its updates (gzip), measured against a real exporter. Needs root.

The exporter pings 2001:db8:1::/112 (65,536 addresses) inside a network namespace of its
own, where a local route answers for the whole prefix and a packet filter drops a share
of the requests at random, so that the cells' states change from cycle to cycle (the
hardest case for the updates' compression). Chromium loads /map RUNS times with its cache
off; each run's first paint is the page's own mark (document.body.dataset.painted: ms
from navigation start until the first map.json is drawn). Screenshots go to OUT_DIR.

  map_bench.py EXPORTER_BINARY [OUT_DIR] [RUNS]
"""
import base64
import json
import os
import socket
import statistics
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "exporter", "tests"))
import harness as h  # noqa: E402

PREFIX = "2001:db8:1::/112"
CONFIG = """
groups:
  - name: big
    hosts: [%s]
    interval: 2s
    timeout: 500ms
""" % PREFIX
DROP_PERCENT = 15


class DevTools:
    """The smallest client of Chromium's DevTools protocol: one WebSocket to one page,
    text frames, one command at a time."""

    def __init__(self, url):
        host, path = url[len("ws://"):].split("/", 1)
        addr, port = host.rsplit(":", 1)
        self.sock = socket.create_connection((addr, int(port)), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, host, key)).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += self.sock.recv(4096)
        h.check(reply.startswith(b"HTTP/1.1 101"), "DevTools: %r" % reply[:200])
        self.buf = reply.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            h.check(chunk, "DevTools connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7f
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0f, self._read(n)

    def call(self, method, **params):
        self.next_id += 1
        data = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(data)))
        message = b""
        while True:
            op, payload = self._frame()
            if op in (1, 0):
                message += payload
                reply = json.loads(message)
                message = b""
                if reply.get("id") == self.next_id:
                    h.check("error" not in reply, "%s: %s" % (method, reply.get("error")))
                    return reply["result"]

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"].get("value")


def gzip_size(e, path):
    req = urllib.request.Request("http://%s%s" % (e.address, path), headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        body = resp.read()
        h.check(resp.headers.get("Content-Encoding") == "gzip", "no gzip for " + path)
    import gzip
    return len(body), len(gzip.decompress(body))


def main():
    h.require_root()
    binary = h.exporter_binary()
    out = sys.argv[2] if len(sys.argv) > 2 else h.temp_dir("map-bench-")
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.makedirs(out, exist_ok=True)
    h.own_namespace()
    h.sh("ip", "-6", "route", "add", "local", PREFIX, "dev", "lo")
    h.sh("nft", "add table inet mapbench; add chain inet mapbench in { type filter hook input priority 0; }; "
         "add rule inet mapbench in icmpv6 type echo-request numgen random mod 100 < %d drop" % DROP_PERCENT)
    tmp = h.temp_dir("map-bench-run-")
    e = h.exporter_with_config(binary, tmp, CONFIG)
    h.wait_until("three cycles", lambda: json.loads(e.get("/map.json")[2])["groups"][0]["cycles"] >= 3, 120)
    data = json.loads(e.get("/map.json")[2])
    version = data["version"]
    states = {}
    for c in data["groups"][0]["state"]:
        states[c] = states.get(c, 0) + 1
    layout = gzip_size(e, "/map.json")
    updates = [gzip_size(e, "/map.json?v=" + version)]
    cycles = data["groups"][0]["cycles"]
    h.wait_until("another cycle", lambda: json.loads(e.get("/map.json")[2])["groups"][0]["cycles"] > cycles, 60)
    updates.append(gzip_size(e, "/map.json?v=" + version))
    cell = gzip_size(e, "/map.json?group=big&cell=300")

    profile = h.temp_dir("map-bench-chromium-")
    argv = h.chromium_argv(1280, 900, "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                           "about:blank", profile=profile)
    browser = h.Process(argv, os.path.join(tmp, "chromium.log"))
    port_file = os.path.join(profile, "DevToolsActivePort")
    h.wait_until("DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().count("\n") >= 1, 60)
    port = open(port_file).read().split()[0]
    targets = json.loads(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=10).read())
    page = [t for t in targets if t["type"] == "page"][0]
    dt = DevTools(page["webSocketDebuggerUrl"])
    dt.call("Network.enable")
    dt.call("Network.setCacheDisabled", cacheDisabled=True)
    paints = []
    for run in range(runs):
        dt.call("Page.navigate", url="about:blank")
        dt.call("Page.navigate", url="http://%s/map" % e.address)
        deadline = time.time() + 60
        while True:
            v = dt.evaluate("document.body && document.body.dataset.painted")
            if v:
                paints.append(int(v))
                fetched = dt.evaluate("JSON.stringify(performance.getEntriesByType('resource').map("
                                      "r => [r.name.replace(/.*\\//, ''), Math.round(r.startTime), Math.round(r.responseEnd)]))")
                parsed = dt.evaluate("document.body.dataset.fetched")
                print("run %d: painted at %s ms, data read at %s ms; fetches [file, start, end]: %s"
                      % (run + 1, v, parsed, fetched))
                break
            h.check(time.time() < deadline, "the map was not painted within 60 s")
            time.sleep(0.02)
    time.sleep(0.5)
    shot = dt.call("Page.captureScreenshot", format="png")["data"]
    with open(os.path.join(out, "map-65536.png"), "wb") as f:
        f.write(base64.b64decode(shot))
    # The same page with a cell selected (its history) through the search box.
    dt.evaluate("document.getElementById('q').value='2001:db8:1::12c';"
                "document.getElementById('search').requestSubmit()")
    time.sleep(1)
    shot = dt.call("Page.captureScreenshot", format="png")["data"]
    with open(os.path.join(out, "map-65536-selected.png"), "wb") as f:
        f.write(base64.b64decode(shot))
    browser.stop()
    e.stop_cleanly()

    print("cells: 65536, states: %s" % states)
    print("first paint (ms from navigation start, %d runs): median %d, min %d, max %d"
          % (runs, statistics.median(paints), min(paints), max(paints)))
    print("layout /map.json: %d bytes gzip (%d plain)" % layout)
    for i, (z, plain) in enumerate(updates):
        print("update %d /map.json?v=: %d bytes gzip (%d plain)" % (i + 1, z, plain))
    print("one cell's history /map.json?cell=: %d bytes gzip (%d plain)" % cell)
    print("screenshots in %s" % out)
    checks = [("first paint <= 0.5 s (median)", "%d ms" % statistics.median(paints),
               statistics.median(paints) <= 500),
              ("updates <= 100 KB gzip", "%d bytes" % max(z for z, _ in updates),
               max(z for z, _ in updates) <= 100 * 1000)]
    print("| goal at 65,536 cells | measured | met |")
    print("| --- | --- | --- |")
    for what, got, ok in checks:
        print("| %s | %s | %s |" % (what, got, "yes" if ok else "NO"))


if __name__ == "__main__":
    h.main(lambda: main())
