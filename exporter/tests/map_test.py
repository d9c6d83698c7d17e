#!/usr/bin/env python3
"""The map page in a real browser: headless Chromium loads /map from the running
exporter, and the screenshot is checked pixel by pixel against the targets' state.

The exporter pings 192.0.2.0/24 from a namespace of the test's own, linked to a peer:
192.0.2.1 (the namespace's own address) and 192.0.2.2 (the peer) answer, the other 254
do not. The /24 is one row of 256 cells; each cell must have the colour of its target's
state in /map.json, live cells must differ from silent ones. A second load finds
192.0.2.2 through the page's search (/map#find=...): the page must show its history,
the counts per state and the worst targets. The palette's colours must stay apart also
as people with protanopia or deuteranopia see them. The screenshot and its simulated
protanopia and deuteranopia views are kept in the artefact folder. Needs root.

  map_test.py EXPORTER_BINARY ARTIFACT_DIR
"""
import json
import os
import re
import struct
import subprocess
import sys
import time
import zlib
from html.parser import HTMLParser

import harness as h

CONFIG = """
groups:
  - name: lan
    hosts: [192.0.2.0/24]
    include_network_broadcast: true  # a whole row of 256 cells
    interval: 500ms
    timeout: 200ms
"""
WIDTH, HEIGHT = 1600, 700  # cells of 4 px, which carry the states' marks
HOLE = (0xf4, 0xf4, 0xf4)
PAGE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site", "web", "map.js")
RTT_STATES = "foSs"  # replied in every recent cycle: fast, ok, slower, slow
LIVE_STATES = RTT_STATES + "ltL"  # replied in a recent cycle
MIN_DELTA_E = 15


def palette():
    """{state character: (name, (r, g, b))} as the page's script defines them."""
    with open(PAGE_SCRIPT) as f:
        src = f.read()
    kinds = re.findall(r'\{c: "(\w)", name: "(\w+)", fill: "#([0-9a-f]{6})"', src)
    h.check(len(kinds) >= 11, "the page's states not found in %s" % PAGE_SCRIPT)
    return {c: (name, tuple(int(v[i:i + 2], 16) for i in (0, 2, 4))) for c, name, v in kinds}


# Colour-vision deficiency as a linear map of linear sRGB (Machado, Oliveira and
# Fernandes 2009, severity 1).
SIMULATIONS = {
    "protanopia": ((0.152286, 1.052583, -0.204868), (0.114503, 0.786281, 0.099216),
                   (-0.003882, -0.048116, 1.051998)),
    "deuteranopia": ((0.367322, 0.860646, -0.227968), (0.280085, 0.672501, 0.047413),
                     (-0.011820, 0.042940, 0.968881)),
}


def to_linear(c):
    c /= 255
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def to_srgb(v):
    v = min(1.0, max(0.0, v))
    return round(255 * (12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055))


def simulate(rgb, matrix):
    lin = [to_linear(c) for c in rgb]
    return tuple(to_srgb(sum(m * v for m, v in zip(row, lin))) for row in matrix)


def lab(rgb):
    r, g, b = (to_linear(c) for c in rgb)
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
    f = lambda t: t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116
    return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))


def check_palette(colours):
    """Every two states' fills (and the holes' grey) at least MIN_DELTA_E apart in CIELAB,
    as seen with normal colour vision, protanopia and deuteranopia."""
    named = list(colours.values()) + [("hole", HOLE)]
    close = []
    for view, matrix in [("normal", None)] + list(SIMULATIONS.items()):
        seen = [(n, lab(rgb if matrix is None else simulate(rgb, matrix))) for n, rgb in named]
        for i, (a, la) in enumerate(seen):
            for b, lb in seen[i + 1:]:
                d = sum((p - q) ** 2 for p, q in zip(la, lb)) ** 0.5
                if d < MIN_DELTA_E:
                    close.append("%s/%s %.1f (%s)" % (a, b, d, view))
    h.check(not close, "states hard to tell apart: %s" % close)


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    h.check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            h.check(depth == 8 and ctype in (2, 6) and interlace == 0,
                    "PNG kind %d/%d/%d" % (depth, ctype, interlace))
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 0xff
            elif ftype == 2:
                line[x] = (line[x] + b) & 0xff
            elif ftype == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xff
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xff
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def write_png(path, rows):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def near(a, b, tol=3):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def find_row_of_cells(rows, cells, colours):
    """(x0, y0, cell size) of the first run of at least 2 x |cells| pixels that all have a
    state's colour (or the hole colour)."""
    palette = colours + [HOLE]
    for y, row in enumerate(rows):
        x = 0
        while x < len(row):
            if not any(near(row[x], c) for c in palette):
                x += 1
                continue
            start = x
            while x < len(row) and any(near(row[x], c) for c in palette):
                x += 1
            if x - start >= 2 * cells and (x - start) % cells == 0:
                return start, y, (x - start) // cells
    h.fail("no row of %d cells in the screenshot" % cells)


def cell_places(g):
    """The cells' places in their blocks, from the layout's runs."""
    pos = []
    runs = g["runs"]
    for r in range(0, len(runs), 3):
        pos.extend(range(runs[r + 1], runs[r + 1] + runs[r + 2]))
    h.check(len(pos) == len(g["ip"]), "runs %s for %d cells" % (runs, len(g["ip"])))
    return pos


def addresses(g):
    """The cells' addresses: sent, or the block's first address and the place."""
    out = []
    for ip, p in zip(g["ip"], cell_places(g)):
        if ip is None:
            first = g["first"][0].split(".")
            ip = "%s.%s.%s.%d" % (first[0], first[1], first[2], int(first[3]) + p)
        out.append(ip)
    return out


class Texts(HTMLParser):
    """The text of each element with an id, and the items of the worst targets' list."""

    def __init__(self):
        super().__init__()
        self.by_id, self.stack, self.worst, self.counts = {}, [], [], {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("br", "input", "meta", "link"):
            return
        self.stack.append((tag, a.get("id"), a.get("data-state")))
        if tag == "li" and any(i == "worst" for _, i, _ in self.stack):
            self.worst.append("")

    def handle_endtag(self, tag):
        if self.stack:
            self.stack.pop()

    def handle_data(self, data):
        for _, i, state in self.stack:
            if i:
                self.by_id[i] = self.by_id.get(i, "") + data
            if state:
                self.counts[state] = self.counts.get(state, "") + data
        if self.worst and any(i == "worst" for _, i, _ in self.stack):
            self.worst[-1] += data


def chromium_argv(address, *args):
    return h.chromium_argv(WIDTH, HEIGHT, "--virtual-time-budget=10000", *args) + [
        "http://%s/map" % address]


def test():
    colours = palette()
    check_palette(colours)
    h.require_root()
    h.chromium_argv(WIDTH, HEIGHT)  # skips without Chromium
    binary = h.exporter_binary()
    artifacts = sys.argv[2] if len(sys.argv) > 2 else h.temp_dir("exporter-map-art-")
    os.makedirs(artifacts, exist_ok=True)
    tmp = h.temp_dir("exporter-map-")
    ns = h.own_namespace()
    h.link_with_peer(ns)
    e = h.exporter_with_config(binary, tmp, CONFIG)

    for path, kind in (("/map", "text/html"), ("/map.js", "text/javascript"),
                       ("/map.css", "text/css")):
        _, headers, body = e.get(path)
        h.check(headers["Content-Type"] == kind + "; charset=utf-8", "%s: %s" % (path, headers))
        h.check(len(body) > 100 and "://" not in body,
                "%s is empty or refers to something outside the exporter" % path)

    # Wait until both live targets answered every recent cycle (the first may wait for
    # the neighbour's address).
    deadline = time.time() + 30
    while True:
        g = json.loads(e.get("/map.json")[2])["groups"][0]
        ips = addresses(g)
        live = [ip for ip, s in zip(ips, g["state"]) if s in RTT_STATES]
        if sorted(live) == ["192.0.2.1", "192.0.2.2"] and g["state"].count("d") == 254:
            break
        h.check(time.time() < deadline, "targets not settled: %s" % {
            s: [ip for ip, ss in zip(ips, g["state"]) if ss == s][:5] for s in set(g["state"])})
        time.sleep(0.5)
    h.check(g["first"] == ["192.0.2.0"] and g["ip"] == [None] * 256 and g["runs"] == [0, 0, 256],
            "a prefix's layout: %s %s %s" % (g["first"], g["ip"][:3], g["runs"]))

    shot = os.path.join(artifacts, "map.png")
    if os.path.exists(shot):
        os.remove(shot)
    browser = h.Process(chromium_argv(e.address, "--screenshot=" + shot),
                        os.path.join(tmp, "chromium.log"))
    rc = browser.wait(120)
    h.check(rc == 0 and os.path.exists(shot), "chromium: exit %s\n%s" % (rc, browser.text()))

    width, height, rows = read_png(shot)
    x0, y0, cell = find_row_of_cells(rows, 256, [rgb for _, rgb in colours.values()])
    print("screenshot %s: %dx%d, cells of %d px from (%d, %d)" % (shot, width, height, cell, x0, y0))
    h.check(cell >= 4, "cells of %d px carry no marks" % cell)
    g = json.loads(e.get("/map.json")[2])["groups"][0]
    wrong = []
    for i, (ip, p) in enumerate(zip(addresses(g), cell_places(g))):
        # A cell's fill is the colour of most of its pixels (a mark takes fewer).
        pixels = [rows[y0 + dy][x0 + p * cell + dx] for dy in range(cell) for dx in range(cell)]
        fill = max(set(pixels), key=pixels.count)
        want = g["state"][i]
        # A cycle may have ended between the screenshot and this read: a live cell may
        # have crossed an RTT step or missed a reply meanwhile.
        allowed = LIVE_STATES if want in LIVE_STATES else want
        if not any(near(fill, colours[s][1]) for s in allowed):
            wrong.append((ip, colours[want][0], fill))
    h.check(not wrong, "cells not in their state's colour: %s" % wrong[:10])
    live = {rows[y0 + cell // 2][x0 + p * cell + cell // 2] for p in (1, 2)}
    silent = {rows[y0 + cell // 2][x0 + p * cell + cell // 2] for p in (0, 3, 100, 255)}
    h.check(len(live) == 1 and len(silent) == 1 and live != silent,
            "live cells %s, silent cells %s" % (live, silent))
    for view, matrix in SIMULATIONS.items():
        write_png(os.path.join(artifacts, "map-%s.png" % view),
                  [[simulate(px, matrix) for px in row] for row in rows])

    # Found by the search box: the cell's history, the counts and the worst targets.
    argv = chromium_argv(e.address, "--dump-dom")
    argv[-1] += "#find=192.0.2.2"
    dom = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, timeout=120, text=True)
    h.check(dom.returncode == 0, "chromium --dump-dom: exit %s" % dom.returncode)
    texts = Texts()
    texts.feed(dom.stdout)
    detail = texts.by_id.get("detailtext", "")
    h.check("address 192.0.2.2" in detail and re.search(r"last \d+ cycles: \d+ lost", detail)
            and re.search(r"RTT min \S+ .s, median", detail),
            "the found cell's details: %r" % detail)
    h.check(texts.by_id.get("found") == "1 of 1", "search: %r" % texts.by_id.get("found"))
    counts = {k: int(v.replace(",", "")) for k, v in texts.counts.items()}
    h.check(counts.get("down") == 254 and sum(counts.get(colours[s][0], 0) for s in LIVE_STATES) == 2
            and sum(counts.values()) == 256, "counts per state: %s" % counts)
    # The silent ones, each with every cycle lost.
    worst = [re.match(r"\s*192\.0\.2\.(\d+) lost (\d+) of (\d+)$", w) for w in texts.worst]
    h.check(len(worst) == 10 and all(m and m.group(1) not in ("1", "2") and m.group(2) == m.group(3) for m in worst),
            "worst targets: %s" % texts.worst)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
