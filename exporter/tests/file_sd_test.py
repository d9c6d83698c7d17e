#!/usr/bin/env python3
"""Groups whose hosts come from files in Prometheus' file_sd format, on the running daemon.

- A group with `file_sd` globs pings the targets of the JSON and YAML files they match,
  each with its entry's labels beside the group's.
- A file that appears, changes or goes away changes the targets within a few seconds,
  without a signal; SIGHUP reads every file again.
- A faulty file (a syntax error, a bad host, a label value that is not UTF-8, a FIFO,
  /dev/zero) is logged with its reason (FILE:LINE:COL where it has one) and keeps the
  targets it last had: its target goes on being pinged with its counters.

Needs root (a namespace of its own, raw sockets).

  file_sd_test.py EXPORTER_BINARY
"""
import os
import signal

import harness as h


def series(e):
    """{(host, rack or None): replies} of the group "sd"."""
    status, _, text = e.get("/metrics")
    h.check(status == 200, "metrics: status %d" % status)
    return {(l["host"], l.get("rack")): v for n, l, v in h.parse_metrics(text)
            if n == "echoround_replies_total" and l.get("group") == "sd"}


def test():
    h.require_root()
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-file-sd-")
    h.own_namespace()
    sd = os.path.join(tmp, "sd")
    os.mkdir(sd)
    a, b = os.path.join(sd, "a.json"), os.path.join(sd, "b.yml")
    h.write_file(a, '[{"targets": ["127.0.0.2"], "labels": {"rack": "r1"}}]\n')
    e = h.exporter_with_config(binary, tmp, """groups:
  - name: sd
    hosts: [127.0.0.1]
    labels: {site: lab}
    interval: 300ms
    file_sd: ["sd/*.json", "%s/*.yml"]
""" % sd, "sd")
    h.wait_until("replies of the file's target", lambda: series(e).get(("127.0.0.2", "r1"), 0) >= 2)
    _, _, text = e.get("/metrics")
    h.check('echoround_replies_total{group="sd",host="127.0.0.2",ip="127.0.0.2",rack="r1",site="lab"}'
            in text, "labels of the file's target:\n" + text)

    # A new file, without a signal.
    h.write_file(b, "- targets: [127.0.0.3]\n  labels: {rack: r9}\n")
    e.wait_for(r'msg="file_sd targets changed" groups=1 targets=3$', timeout=15)
    h.wait_until("replies of the new file's target", lambda: series(e).get(("127.0.0.3", "r9"), 0) >= 1)

    def refused(write, reason):
        before = len(h.log_lines(e.text()))
        counted = series(e)[("127.0.0.2", "r1")]
        write()
        want = 'level=error msg="file_sd file refused; keeping its last targets" err="%s" kept=1' % reason
        h.wait_until("the refusal: " + want, lambda: want in h.log_lines(e.text())[before:], timeout=15)
        h.wait_until("replies of the kept target after: " + reason,
                     lambda: series(e).get(("127.0.0.2", "r1"), 0) > counted)
        h.check(set(series(e)) == {("127.0.0.1", None), ("127.0.0.2", "r1"), ("127.0.0.3", "r9")},
                "%s changed the targets: %s" % (reason, series(e)))

    def replace(path, text=None, link=None, fifo=False):
        def do():
            os.unlink(path)
            if link:
                os.symlink(link, path)
            elif fifo:
                os.mkfifo(path)
            else:
                with open(path, "wb") as f:
                    f.write(text)
        return do

    refused(replace(a, b'[{"targets": ["127.0.0.2"'),
            "%s:1:1: yaml: end of sequence flow not found" % a)
    refused(replace(a, b'[{"targets": ["127.0.0.2", "bad host"]}]'),
            '%s:1:28: [0].targets[1]: invalid host name \\"bad host\\"' % a)
    refused(replace(a, b'[{"targets": ["127.0.0.2"], "labels": {"rack": "r\xff"}}]'),
            "%s:1:48: [0].labels.rack: not valid UTF-8 (byte 2)" % a)
    refused(replace(a, b'[{"targets": ["127.0.0.2"], "labels": {"host": "x"}}]'),
            '%s:1:40: [0].labels: label name \\"host\\" is reserved' % a)
    refused(replace(a, fifo=True), "cannot read %s: a FIFO, not a regular file" % a)
    refused(replace(a, link="/dev/zero"), "cannot read %s: a character device, not a regular file" % a)

    # Good again, with another label; then the YAML file goes away.
    replace(a, b'[{"targets": ["127.0.0.2"], "labels": {"rack": "r2"}}]')()
    h.wait_until("the new label", lambda: series(e).get(("127.0.0.2", "r2"), 0) >= 1, timeout=15)
    os.unlink(b)
    h.wait_until("the removed file's target gone",
                 lambda: set(series(e)) == {("127.0.0.1", None), ("127.0.0.2", "r2")}, timeout=15)

    # SIGHUP reads the files again, whatever their times say.
    st = os.stat(a)
    with open(a, "w") as f:
        f.write('[{"targets": ["127.0.0.4"], "labels": {"rack": "r2"}}]\n')
    os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.truncate(a, st.st_size)  # the same size and time: only a forced reading sees it
    e.signal(signal.SIGHUP)
    e.wait_for(r'msg="configuration reloaded" groups=1 targets=2$')
    h.wait_until("the target read at SIGHUP",
                 lambda: set(series(e)) == {("127.0.0.1", None), ("127.0.0.4", "r2")}, timeout=15)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
