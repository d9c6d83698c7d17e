#!/usr/bin/env python3
"""The flags and endpoints that operators know from the other exporters.

- Bad values of the new flags are command-line errors (status 2).
- --web.telemetry-path moves the metrics, and the landing page links there; /-/ready.
- echoround_build_info has version, revision and compiler; the process_* family is
  there and passes promtool.
- The lifecycle endpoints: refused without --web.enable-lifecycle (403); with it, only
  POST (405 otherwise); POST /-/reload reloads (200) or reports a faulty file (500, the
  running configuration stays); POST /-/quit answers, then the exporter ends with 0.
  What a web page can make a browser send (another Origin, "null", Sec-Fetch-Site other
  than same-origin, a name pointed at the exporter) is refused with 403.
- --log.format=json writes one JSON object per line; --log.level=warn leaves out info.

Needs no privilege (the cycles may fail without CAP_NET_RAW); as root it runs in a
network namespace of its own.

  endpoints_test.py EXPORTER_BINARY
"""
import json
import os
import re
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import harness as h


def request(address, path, method="GET", headers=None, data=None):
    req = urllib.request.Request("http://%s%s" % (address, path), method=method,
                                 data=data if data is not None else b"" if method == "POST" else None,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


def check_flag_errors(binary):
    try_help = "Try 'echoround-exporter --help' for more information.\n"
    cases = [
        (["--log.level=verbose"], "invalid --log.level \"verbose\": want debug, info, warn or error"),
        (["--log.format=text"], "invalid --log.format \"text\": want logfmt or json"),
        (["--web.telemetry-path=metrics"],
         "invalid --web.telemetry-path \"metrics\": want a path such as /metrics, not another "
         "endpoint's"),
        (["--web.telemetry-path=/map"],
         "invalid --web.telemetry-path \"/map\": want a path such as /metrics, not another "
         "endpoint's"),
        (["--web.telemetry-path=/map.js"],
         "invalid --web.telemetry-path \"/map.js\": want a path such as /metrics, not another "
         "endpoint's"),
        (["--web.telemetry-path=/map.css"],
         "invalid --web.telemetry-path \"/map.css\": want a path such as /metrics, not another "
         "endpoint's"),
        (["--web.enable-lifecycle=yes"],
         "invalid value \"yes\" for --web.enable-lifecycle: want true or false"),
        (["--web.config.file"], "flag --web.config.file needs a value"),
    ]
    for args, want in cases:
        r = subprocess.run([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, stdin=subprocess.DEVNULL, timeout=30)
        h.check((r.returncode, r.stdout, r.stderr) == (2, "", "echoround-exporter: " + want + "\n" + try_help),
                "%s: %d %r %r" % (args, r.returncode, r.stdout, r.stderr))


def check_telemetry_path_and_self_metrics(binary, tmp):
    e = h.Exporter(binary, ["--web.telemetry-path=/probe/metrics", "127.0.0.1"],
                   os.path.join(tmp, "path.log"))
    status, text = request(e.address, "/probe/metrics")
    h.check(status == 200 and "echoround_requests_total" in text, "moved metrics: %d" % status)
    h.check(request(e.address, "/metrics")[0] == 404, "/metrics still served")
    h.check('href="probe/metrics"' in request(e.address, "/")[1], "landing page link")
    h.check(request(e.address, "/-/ready") == (200, "OK\n"), "/-/ready")
    samples = h.parse_metrics(text)
    info = [l for n, l, _ in samples if n == "echoround_build_info"]
    h.check(len(info) == 1 and re.fullmatch(r"[0-9a-f]{7,40}|unknown", info[0].get("revision", ""))
            and re.fullmatch(r"(gcc|clang) \d+\.\d+\.\d+.*", info[0].get("compiler", ""))
            and info[0].get("version"), "build info: %s" % info)
    for name in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                 "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                 "process_start_time_seconds"):
        h.value(samples, name)
    h.check(abs(h.value(samples, "process_start_time_seconds") - time.time()) < 120,
            "start time %s" % h.value(samples, "process_start_time_seconds"))
    h.check(0 < h.value(samples, "process_open_fds") <= h.value(samples, "process_max_fds"),
            "descriptors")
    if shutil.which("promtool"):
        r = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        h.check(r.returncode == 0, "promtool check metrics:\n" + r.stdout)
    # Without --web.enable-lifecycle.
    for path in ("/-/reload", "/-/quit"):
        h.check(request(e.address, path, "POST")[0] == 403, "POST %s without the flag" % path)
    e.stop_cleanly()


def check_lifecycle(binary, tmp):
    cfg = os.path.join(tmp, "life.yml")
    h.write_file(cfg, "groups:\n  - name: one\n    hosts: [127.0.0.1]\n")
    e = h.Exporter(binary, ["--config.file=" + cfg, "--web.enable-lifecycle"],
                   os.path.join(tmp, "life.log"))
    for method in ("GET", "HEAD", "PUT"):
        h.check(request(e.address, "/-/reload", method)[0] == 405, "%s /-/reload" % method)
    h.write_file(cfg, "groups:\n  - name: two\n    hosts: [127.0.0.1]\n")
    h.check(request(e.address, "/-/reload", "POST") == (200, "reloaded\n"), "POST /-/reload")
    _, text = request(e.address, "/metrics")
    h.check('group="two"' in text and 'group="one"' not in text, "the reload did not apply")
    h.write_file(cfg, "groups:\n  - name: three\n    interval: 1x\n")
    status, body = request(e.address, "/-/reload", "POST")
    h.check(status == 500 and body.startswith("reload failed: " + cfg + ":3:15: "),
            "a faulty reload: %d %r" % (status, body))
    samples = h.parse_metrics(request(e.address, "/metrics")[1])
    h.check(h.value(samples, "echoround_config_last_reload_successful") == 0, "gauge")
    # What a web page can make the operator's browser send: a form or a text/plain body,
    # with the page's Origin (or "null") or Sec-Fetch-Site: cross-site, or to a name that
    # the page pointed at this address. Refused; a command-line client sends neither.
    h.write_file(cfg, "groups:\n  - name: four\n    hosts: [127.0.0.1]\n")
    host, port = e.address.rsplit(":", 1)
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    for path in ("/-/reload", "/-/quit"):
        for headers in ({"Origin": "null"}, {"Sec-Fetch-Site": "cross-site"},
                        {"Origin": "http://attacker.example", "Sec-Fetch-Site": "cross-site"},
                        {"Origin": "http://127.0.0.1:1", "Sec-Fetch-Site": "same-site"},
                        {"Origin": "http://rebound.example:" + port, "Host": "rebound.example:" + port,
                         "Sec-Fetch-Site": "same-origin"}):
            for kind in (form, {"Content-Type": "text/plain"}):
                status, body = request(e.address, path, "POST", dict(headers, **kind), b"a=b")
                h.check(status == 403 and body.startswith("refused: "),
                        "%s %s: %d %r" % (path, headers, status, body))
    h.check(e.proc.poll() is None, "a cross-site /-/quit stopped the exporter")
    h.check('group="four"' not in request(e.address, "/metrics")[1], "a cross-site reload applied")
    h.check(request(e.address, "/-/reload", "POST", {"Origin": "http://" + e.address,
                                                     "Sec-Fetch-Site": "same-origin"}) == (200, "reloaded\n"),
            "a reload of the exporter's own origin")
    h.check(request(e.address, "/-/quit", "POST") == (200, "stopping\n"), "POST /-/quit")
    rc = e.wait(15)
    h.check(rc == 0, "exit status %s after /-/quit:\n%s" % (rc, e.text()))
    h.check("msg=stopping" in e.text(), "no stop line:\n" + e.text())


def check_json_log(binary, tmp):
    port = h.free_port()
    p = h.Process([binary, "--web.listen-address=127.0.0.1:%d" % port, "--log.format=json",
                   "--log.level=debug", "127.0.0.1"], os.path.join(tmp, "json.log"))
    p.wait_for(r'"msg":"listening"')
    p.stop()
    lines = [l for l in p.text().splitlines() if l]
    for line in lines:
        obj = json.loads(line)
        h.check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", obj["ts"]) and
                obj["level"] in ("debug", "info", "warn", "error") and obj["msg"],
                "log line %r" % line)
    listening = [json.loads(l) for l in lines if '"msg":"listening"' in l]
    h.check(listening and listening[0]["address"] == "127.0.0.1:%d" % port, "%s" % listening)

    port = h.free_port()
    p = h.Process([binary, "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
                  os.path.join(tmp, "warn.log"))
    h.wait_until("the exporter to serve",
                 lambda: _answers("127.0.0.1:%d" % port), 20)
    p.stop()
    h.check("level=info" not in p.text(), "info lines at --log.level=warn:\n" + p.text())


def _answers(address):
    try:
        return request(address, "/-/healthy")[0] == 200
    except OSError:
        return False


def test():
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-endpoints-")
    h.own_namespace()
    check_flag_errors(binary)
    check_telemetry_path_and_self_metrics(binary, tmp)
    check_lifecycle(binary, tmp)
    check_json_log(binary, tmp)


if __name__ == "__main__":
    h.main(test)
