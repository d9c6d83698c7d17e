#!/usr/bin/env python3
"""The exporter's command line, configuration faults, --config.check on good and faulty
files, the absent configuration file, a listen address in use, /metrics as promtool sees it, and two shards of one prefix.

Needs no privilege: without CAP_NET_RAW the cycles fail, which these checks do not mind.
As root it runs in a network namespace of its own, so that its pings stay there.

  cli_test.py EXPORTER_BINARY
"""
import os
import re
import shutil
import signal
import socket
import subprocess

import harness as h


def run(binary, *args):
    r = subprocess.run([binary] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, stdin=subprocess.DEVNULL, timeout=30)
    return r.returncode, r.stdout, r.stderr


def check_command_line(binary):
    rc, out, err = run(binary, "--help")
    h.check(rc == 0 and out.startswith("usage: echoround-exporter [--config.file=FILE]") and err == "",
            "--help: %d %r %r" % (rc, out, err))
    check_readme_usage(out)
    rc, out, err = run(binary, "--version")
    h.check(rc == 0 and re.fullmatch(r"echoround-exporter \d+\.\d+\.\d+\n", out),
            "--version: %d %r" % (rc, out))
    try_help = "Try 'echoround-exporter --help' for more information.\n"
    cases = [
        (["--listen=:1"], "echoround-exporter: unknown flag --listen\n"),
        (["--shard=3/2"], "echoround-exporter: invalid shard \"3/2\": want K/N with 1 <= K <= N\n"),
        (["--shard"], "echoround-exporter: flag --shard needs a value\n"),
        (["--resolve.timeout=50ms"],
         "echoround-exporter: invalid --resolve.timeout \"50ms\": want a duration from 100ms to 1m\n"),
        (["127.0.0.0/8"], "echoround-exporter: invalid target: prefix \"127.0.0.0/8\" is too "
                          "large: at most 2^20 addresses (/12) are expanded\n"),
        (["no such host"], "echoround-exporter: invalid target: invalid host name \"no such host\"\n"),
        (["--probe.timeout-offset=-1s"],
         "echoround-exporter: invalid --probe.timeout-offset \"-1s\": want a duration from 0s to 10s\n"),
        (["--probe.timeout-offset=11s"],
         "echoround-exporter: invalid --probe.timeout-offset \"11s\": want a duration from 0s to 10s\n"),
        (["--targets.size=7", "127.0.0.1"],
         "echoround-exporter: invalid --targets.size \"7\": want a whole number of bytes from 8 to 65507\n"),
        (["--config.check=yes"], "echoround-exporter: invalid value \"yes\" for --config.check: want true or false\n"),
    ]
    for args, want in cases:
        rc, out, err = run(binary, *args)
        h.check((rc, out, err) == (2, "", want + try_help), "%s: %d %r %r" % (args, rc, out, err))


def check_readme_usage(help_text):
    """The usage block of the exporter's README is the synopsis that --help prints."""
    here = os.path.dirname(os.path.abspath(__file__))
    while not os.path.exists(os.path.join(here, "exporter", "README.md")):
        parent = os.path.dirname(here)
        h.check(parent != here, "exporter/README.md not found above %s" % __file__)
        here = parent
    with open(os.path.join(here, "exporter", "README.md")) as f:
        readme = f.read()
    synopsis = help_text.split("\n\n")[0] + "\n"
    m = re.search(r"```\n(usage: echoround-exporter .*?)```", readme, re.S)
    h.check(m is not None and m.group(1) == synopsis,
            "exporter/README.md's usage block %r is not the synopsis of --help %r"
            % (m and m.group(1), synopsis))


def check_config_faults(binary, tmp):
    cases = [
        ("groups:\n  - name: lab\n    interval: 1s\n    timeout: 2s\n",
         "level=error msg=\"cannot load the configuration\" err=\"{f}:4:14: groups[0].timeout: "
         "must be shorter than the interval (1s)\""),
        ("groups:\n  - name: lab\n    hosts: [127.0.0.1, \"not a host\"]\n",
         "level=error msg=\"cannot load the configuration\" err=\"{f}:3:24: groups[0].hosts[1]: "
         "invalid host name \\\"not a host\\\"\""),
        ("groups: [\n", "level=error msg=\"cannot load the configuration\" "
                        "err=\"{f}:2:1: yaml: end of sequence flow not found\""),
    ]
    for i, (yaml, want) in enumerate(cases):
        path = os.path.join(tmp, "bad%d.yml" % i)
        with open(path, "w") as f:
            f.write(yaml)
        rc, out, err = run(binary, "--config.file=" + path, "--web.listen-address=127.0.0.1:0")
        lines = h.log_lines(err)
        h.check(rc == 1 and out == "" and lines[-1] == want.format(f=path),
                "config %d: %d %r" % (i, rc, lines))
    os.mkdir(os.path.join(tmp, "dir.yml"))
    os.mkfifo(os.path.join(tmp, "fifo.yml"))  # opened without blocking, refused at once
    for name, what in (("dir.yml", "a directory"), ("fifo.yml", "a FIFO")):
        rc, out, err = run(binary, "--config.file=" + os.path.join(tmp, name))
        h.check(rc == 1 and "err=\"cannot read %s/%s: %s, not a regular file\"" % (tmp, name, what) in err,
                "%s as configuration: %d %r" % (what, rc, err))


def check_config_check(binary, tmp):
    """--config.check reads the files as a start would and says so in one line, without
    listening: the port it is given stays free."""
    port = h.free_port()
    listen = "--web.listen-address=127.0.0.1:%d" % port
    good = os.path.join(tmp, "good.yml")
    h.write_file(good, "groups:\n  - name: lab\n    hosts: [127.0.0.1, 127.0.0.4/30]\n")
    web = os.path.join(tmp, "web.yml")
    h.write_file(web, "http_server_config:\n  headers: {X-Frame-Options: deny}\n")
    bad = os.path.join(tmp, "bad0.yml")  # written by check_config_faults
    absent = os.path.join(tmp, "absent-check.yml")
    bad_line = ("level=error msg=\"cannot load the configuration\" err=\"%s:4:14: groups[0].timeout: "
                "must be shorter than the interval (1s)\"" % bad)
    cases = [
        (["--config.file=" + good], 0,
         "level=info msg=\"the configuration is good\" file=%s web_file=none groups=1 targets=3" % good),
        (["--config.file=" + good, "--web.config.file=" + web, "192.0.2.9"], 0,
         "level=info msg=\"the configuration is good\" file=%s web_file=%s groups=2 targets=4" % (good, web)),
        ([], 0, "level=info msg=\"the configuration is good\" file=none web_file=none groups=0 targets=0"),
        (["--config.file=" + bad], 1, bad_line),
        (["--config.file=" + absent], 1,
         "level=error msg=\"cannot load the configuration\" err=\"cannot read %s: no such file\"" % absent),
        (["--config.file=" + good, "--web.config.file=" + good], 1,
         "level=error msg=\"cannot load the web configuration\" err=\"%s:1:1: web configuration: "
         "unknown field \\\"groups\\\"\"" % good),
    ]
    for args, want_rc, want in cases:
        rc, out, err = run(binary, "--config.check", listen, *args)
        h.check((rc, out, h.log_lines(err)) == (want_rc, "", [want]), "%s: %d %r %r" % (args, rc, out, err))
    # The faulty file above is the start's fault too, word for word.
    rc, _, err = run(binary, listen, "--config.file=" + bad)
    h.check(rc == 1 and h.log_lines(err)[-1] == bad_line, "start: %d %r" % (rc, err))
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))  # free: the checks never listened


def check_shipped_config(binary, tmp):
    """The example configuration that the package installs loads as it is."""
    shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                           "exporter", "config.yml")
    if not os.path.exists(shipped):
        return
    e = h.Exporter(binary, ["--config.file=" + shipped], os.path.join(tmp, "shipped.log"))
    h.check(not any(l.startswith("level=error") for l in h.log_lines(e.text())), e.text())
    e.stop_cleanly()
    # Its commented-out settings ("# key: value", "# - item" and the lines under them,
    # keys with digits such as source6 too) are valid as well.
    setting = re.compile(r"^(\s*)# (\s*- |\s*[a-z_0-9]+:( |$))")
    lines = []
    with open(shipped) as f:
        for line in f:
            m = setting.match(line)
            lines.append(m.group(1) + line[len(m.group(1)) + 2:] if m else line)
    text = "".join(lines)
    h.check("\n    source6: " in text, text)
    e = h.exporter_with_config(binary, tmp, text, "uncommented")
    h.check(not any(l.startswith("level=error") for l in h.log_lines(e.text())), e.text())
    e.stop_cleanly()


def check_absent_config_and_port_in_use(binary, tmp):
    absent = os.path.join(tmp, "absent.yml")
    e = h.Exporter(binary, ["--config.file=" + absent], os.path.join(tmp, "absent.log"))
    h.check("level=warn msg=\"configuration file not found; running without its targets\" "
            "file=%s" % absent in h.log_lines(e.text()), e.text())
    status, _, body = e.get("/-/healthy")
    h.check(status == 200 and body == "OK\n", "healthy: %d %r" % (status, body))
    # Another exporter on the same port: a clear error and exit status 1.
    rc, out, err = run(binary, "--web.listen-address=" + e.address)
    h.check(rc == 1 and "level=error msg=\"cannot serve HTTP\" err=\"listen tcp %s: bind: "
            "address already in use\"" % e.address in h.log_lines(err), "port in use: %d %r" % (rc, err))
    e.signal(signal.SIGTERM)
    h.check(e.wait(10) == 0, "SIGTERM: exit status %s" % e.proc.returncode)
    h.check(h.log_lines(e.text())[-1] == "level=info msg=stopped", e.text())


def check_metrics_and_shards(binary, tmp):
    prefix = "127.3.0.0/22"
    owners = {}
    for k in (1, 2):
        e = h.Exporter(binary, ["--shard=%d/2" % k, prefix, "192.0.2.9"],
                       os.path.join(tmp, "shard%d.log" % k))
        status, headers, plain = e.get("/metrics")
        h.check(status == 200 and headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8",
                "metrics: %d %s" % (status, headers))
        status, headers, unzipped = e.get("/metrics", accept_gzip=True)
        h.check(headers.get("Content-Encoding") == "gzip", "no gzip: %s" % headers)
        if shutil.which("promtool"):
            r = subprocess.run(["promtool", "check", "metrics"], input=plain, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            h.check(r.returncode == 0, "promtool check metrics:\n" + r.stdout)
        samples = h.parse_metrics(unzipped)
        ips = {l["ip"] for n, l, v in samples if n == "echoround_requests_total"}
        h.check(h.value(samples, "echoround_targets", group="default") == len(ips), "targets gauge")
        for ip in ips:
            h.check(ip not in owners, "%s in both shards" % ip)
            owners[ip] = k
        e.stop_cleanly()
    # Every address of the prefix but its network and broadcast addresses.
    want = {"127.3.%d.%d" % (c, d) for c in range(4) for d in range(256)} - {"127.3.0.0", "127.3.3.255"}
    want |= {"192.0.2.9"}
    h.check(set(owners) == want, "the shards miss %d and add %d addresses" %
            (len(want - set(owners)), len(set(owners) - want)))
    share = sum(1 for k in owners.values() if k == 1) / len(owners)
    h.check(0.4 < share < 0.6, "uneven shards: %.2f in the first" % share)


def test():
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-cli-")
    h.own_namespace()
    check_command_line(binary)
    check_config_faults(binary, tmp)
    check_config_check(binary, tmp)
    check_shipped_config(binary, tmp)
    check_absent_config_and_port_in_use(binary, tmp)
    check_metrics_and_shards(binary, tmp)


if __name__ == "__main__":
    h.main(test)
