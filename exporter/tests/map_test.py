#!/usr/bin/env python3
"""The map page in a real browser: headless Chromium loads /map from the running
exporter, and the screenshot is checked pixel by pixel against the targets' state.

The exporter pings 192.0.2.0/24 from a namespace of the test's own, linked to a peer:
192.0.2.1 (the namespace's own address) and 192.0.2.2 (the peer) answer, the other 254
do not. The /24 is one row of 256 cells; each cell must have the colour of its target's
state in /map.json, live cells must differ from silent ones. The screenshot is kept in
the artefact folder. Needs root.

  map_test.py EXPORTER_BINARY ARTIFACT_DIR
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

import harness as h

CONFIG = """
groups:
  - name: lan
    hosts: [192.0.2.0/24]
    include_network_broadcast: true  # a whole row of 256 cells
    interval: 500ms
    timeout: 200ms
"""
WIDTH, HEIGHT = 1280, 700
HOLE = (0xf4, 0xf4, 0xf4)
# The page's colours by state.
COLORS = {"fast": "1a9850", "ok": "91cf60", "slow": "d9ef8b", "slower": "fee08b",
          "someLoss": "fdae61", "lostLast": "f46d43", "down": "a50026", "failed": "5e3c99",
          "nodata": "d0d0d0", "unresolved": "7f7f7f"}
RTT_KINDS = ("fast", "ok", "slow", "slower")  # replied in every recent cycle
RGB = {k: tuple(int(v[i:i + 2], 16) for i in (0, 2, 4)) for k, v in COLORS.items()}


def kind_of(g, i):
    """The page's rule, as its legend states it."""
    if g["ip"][i] == "":
        return "unresolved"
    rtt, seen = g["rtt"][i], g["seen"][i]
    if rtt == -2:
        return "failed" if g["error"] else "nodata"
    got = bin(g["recent"][i] & ((1 << seen) - 1)).count("1")
    if got == 0:
        return "down"
    if rtt < 0:
        return "lostLast"
    if got < seen:
        return "someLoss"
    return "fast" if rtt < 1000 else "ok" if rtt < 10000 else "slow" if rtt < 100000 else "slower"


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


def near(a, b, tol=3):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def find_row_of_cells(rows, cells):
    """(x0, y0, cell size) of the first run of at least 2 x |cells| pixels that all have a
    state's colour (or the hole colour)."""
    palette = list(RGB.values()) + [HOLE]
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


def test():
    h.require_root()
    chromium = shutil.which("chromium")
    if chromium is None:
        h.skip("needs chromium (Debian package chromium)")
    binary = h.exporter_binary()
    artifacts = sys.argv[2] if len(sys.argv) > 2 else h.temp_dir("exporter-map-art-")
    os.makedirs(artifacts, exist_ok=True)
    tmp = h.temp_dir("exporter-map-")
    ns = h.own_namespace()
    h.link_with_peer(ns)
    e = h.exporter_with_config(binary, tmp, CONFIG)

    _, headers, page = e.get("/map")
    h.check(headers["Content-Type"] == "text/html; charset=utf-8", str(headers))
    h.check("://" not in page, "the map page refers to something outside the exporter")

    # Wait until both live targets answered every recent cycle (the first may wait for
    # the neighbour's address).
    deadline = time.time() + 30
    while True:
        g = json.loads(e.get("/map.json")[2])["groups"][0]
        kinds = [kind_of(g, i) for i in range(len(g["ip"]))]
        live = [g["ip"][i] for i, k in enumerate(kinds) if k in RTT_KINDS]
        if sorted(live) == ["192.0.2.1", "192.0.2.2"] and kinds.count("down") == 254:
            break
        h.check(time.time() < deadline, "targets not settled: %s" % {
            k: [ip for ip, kk in zip(g["ip"], kinds) if kk == k][:5] for k in set(kinds)})
        time.sleep(0.5)

    shot = os.path.join(artifacts, "map.png")
    if os.path.exists(shot):
        os.remove(shot)
    argv = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + h.temp_dir("exporter-chromium-"), "--hide-scrollbars",
            "--force-color-profile=srgb", "--window-size=%d,%d" % (WIDTH, HEIGHT),
            "--virtual-time-budget=10000", "--screenshot=" + shot, "http://%s/map" % e.address]
    if h.is_root():
        argv.insert(1, "--no-sandbox")
    browser = h.Process(argv, os.path.join(tmp, "chromium.log"))
    rc = browser.wait(120)
    h.check(rc == 0 and os.path.exists(shot), "chromium: exit %s\n%s" % (rc, browser.text()))

    width, height, rows = read_png(shot)
    x0, y0, cell = find_row_of_cells(rows, 256)
    print("screenshot %s: %dx%d, cells of %d px from (%d, %d)" % (shot, width, height, cell, x0, y0))
    g = json.loads(e.get("/map.json")[2])["groups"][0]
    wrong = []
    for i, ip in enumerate(g["ip"]):
        pos = g["pos"][i]
        px = rows[y0 + cell // 2][x0 + pos * cell + cell // 2]
        want = kind_of(g, i)
        # A cycle may have ended between the screenshot and this read: a live cell may
        # have crossed an RTT step meanwhile.
        allowed = RTT_KINDS if want in RTT_KINDS else (want,)
        if not any(near(px, RGB[k]) for k in allowed):
            wrong.append((ip, want, px))
    h.check(not wrong, "cells not in their state's colour: %s" % wrong[:10])
    live = {rows[y0 + cell // 2][x0 + p * cell + cell // 2] for p in (1, 2)}
    silent = {rows[y0 + cell // 2][x0 + p * cell + cell // 2] for p in (0, 3, 100, 255)}
    h.check(len(live) == 1 and len(silent) == 1 and live != silent,
            "live cells %s, silent cells %s" % (live, silent))
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
