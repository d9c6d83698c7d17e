#!/usr/bin/env python3
"""The history of recent probes on /probes, with the real daemon.

- --history.limit=3: after four answered probes and a refused one, /probes lists the
  last three answered, newest first, with target, group, result and a link to each
  log; the group's text (a configured name full of markup, as the client sent it) is
  escaped, so the page holds no element the client wrote. Each log link answers the
  probe's log as plain text that a browser does not sniff; a probe that left the ring
  answers 404.
- --history.limit=0 keeps none; a limit above 1000 or not a number ends the start with
  status 2.

Needs no privilege (without CAP_NET_RAW the probes fail and are kept as failures); as
root it runs in a network namespace of its own, where 127.0.0.1 answers.

  probes_page_test.py EXPORTER_BINARY
"""
import os
import subprocess
import urllib.error
import urllib.parse
import urllib.request
from html.parser import HTMLParser

import harness as h

GROUP = "<i>lab</i>&\"'"
CONFIG = """
groups:
  - name: '%s'
    hosts: [127.0.0.1]
    interval: 1s
    timeout: 200ms
""" % GROUP.replace("'", "''")


def get(e, path):
    try:
        with urllib.request.urlopen("http://%s%s" % (e.address, path), timeout=30) as resp:
            return resp.status, dict(resp.headers), resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, dict(err.headers), err.read().decode()


class Rows(HTMLParser):
    """The table's rows as lists of cell texts with the cell's link, and every tag seen."""

    def __init__(self):
        super().__init__()
        self.rows, self.tags, self.cell = [], set(), None

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.cell = [""]
            self.rows[-1].append(self.cell)
        elif tag == "a" and self.cell is not None:
            self.cell.append(dict(attrs)["href"])

    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell[0] += data


def check_flag_errors(binary):
    try_help = "Try 'echoround-exporter --help' for more information.\n"
    for value in ("1001", "x", "-1", ""):
        r = subprocess.run([binary, "--history.limit=" + value, "127.0.0.1"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, timeout=30)
        want = ("echoround-exporter: invalid --history.limit \"%s\": want a whole number of probes from 0 "
                "to 1000\n" % value + try_help)
        h.check((r.returncode, r.stderr) == (2, want), "%r: %d %r" % (value, r.returncode, r.stderr))


def test():
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-probes-")
    root = h.own_namespace() is not None
    check_flag_errors(binary)
    cfg = os.path.join(tmp, "config.yml")
    h.write_file(cfg, CONFIG)
    e = h.Exporter(binary, ["--config.file=" + cfg, "--history.limit=3"], os.path.join(tmp, "limited.log"))
    probe = "/probe?" + urllib.parse.urlencode({"target": "127.0.0.1", "group": GROUP})
    for _ in range(4):
        status = get(e, probe)[0]
        h.check(status == 200, "probe: %d" % status)
    h.check(get(e, "/probe?target=192.0.2.99")[0] == 403, "a stranger probed")

    status, headers, page = get(e, "/probes")
    h.check(status == 200 and headers["Content-Type"] == "text/html; charset=utf-8", "/probes: %d" % status)
    rows = Rows()
    rows.feed(page)
    h.check(not rows.tags & {"i", "script"}, "the client's markup is in the page: %s" % page)
    entries = [r for r in rows.rows if r]
    h.check([r[0][0] for r in entries] == ["4", "3", "2"], "ids shown: %s" % entries)
    want_result = "success" if root else "failure"
    for r in entries:
        h.check([c[0] for c in r[2:5]] == ["127.0.0.1", GROUP, want_result], "row %s" % r)
        link = r[6][1]
        status, headers, log = get(e, "/" + link)
        h.check(status == 200 and headers.get("X-Content-Type-Options") == "nosniff"
                and headers["Content-Type"].startswith("text/plain"), "%s: %d %s" % (link, status, headers))
        h.check(log.startswith("Probe %s of 127.0.0.1 (group %s) at " % (r[0][0], GROUP))
                and 'msg="beginning probe"' in log
                and ('msg="echo reply"' in log if root else 'msg="probe failed"' in log), "log %s:\n%s" % (link, log))
    h.check(get(e, "/probes?id=1")[0] == 404, "the oldest probe is still kept")
    e.stop_cleanly()

    off = h.Exporter(binary, ["--history.limit=0", "127.0.0.1"], os.path.join(tmp, "off.log"))
    h.check(get(off, "/probe?target=127.0.0.1")[0] == 200, "probe without history")
    page = get(off, "/probes")[2]
    h.check("No probes are kept" in page and "probes?id=" not in page, "history off: %s" % page)
    off.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
