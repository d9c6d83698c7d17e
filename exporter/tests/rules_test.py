#!/usr/bin/env python3
"""The shipped Prometheus rules (cmake/exporter/rules.yml).

- `promtool check rules` accepts them, and `promtool test rules` runs rules_test.yml:
  per alert, series that fire and series that must not, and the recording rules' values.
- Every metric the rules read is one the exporter writes: an exporter in a namespace of
  the test's own, with a live target, a name that does not resolve (its resolv.conf
  names a server that is not there) and a group whose interface does not exist, so that
  the families that appear only on a fault are there too. Needs root for that part.

  rules_test.py EXPORTER_BINARY
"""
import os
import re
import shutil
import subprocess
import time

import harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "..", "..", "cmake", "exporter", "rules.yml")
CASES = os.path.join(HERE, "rules_test.yml")
CONFIG = """resolve_interval: 1s
groups:
  - {name: live, hosts: [127.0.0.1, gone.test], interval: 300ms}
  - {name: nodev, hosts: [127.0.0.1], interval: 300ms, interface: erxnodev0}
"""


def promtool(*args):
    r = subprocess.run(["promtool"] + list(args), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
    h.check(r.returncode == 0, "promtool %s:\n%s" % (" ".join(args), r.stdout))


def families_read(rules_text):
    """The exporter's metric families that the rules' expressions name (recorded series,
    level:name:operation, are not the exporter's)."""
    names = set(re.findall(r"(?<![\w:])echoround_[a-z0-9_]+", rules_text))
    return {re.sub(r"_(bucket|count|sum)$", "", n) for n in names}


def test():
    if shutil.which("promtool") is None:
        h.skip("needs promtool (Debian package prometheus)")
    promtool("check", "rules", RULES)
    promtool("test", "rules", CASES)

    if not h.is_root():
        h.skip("promtool passed; comparing the rules with a live exporter needs root")
    with open(RULES) as f:
        wanted = families_read(f.read())
    h.check(len(wanted) >= 10, "rules read only %s" % sorted(wanted))
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-rules-")
    ns = h.own_namespace()  # the test reaches the exporter on its loopback
    ns.write_etc("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    ns.write_etc("nsswitch.conf", "hosts: files dns\n")
    ns.write_etc("hosts", "127.0.0.1 localhost\n")
    e = h.exporter_with_config(binary, tmp, CONFIG, prefix=ns.exec_argv([]))
    deadline = time.time() + 20
    while True:
        _, _, text = e.get("/metrics")
        missing = wanted - set(re.findall(r"^# TYPE (\S+) ", text, re.M))
        if not missing:
            break
        h.check(time.time() < deadline, "the exporter writes no %s:\n%s" % (sorted(missing), text))
        time.sleep(0.2)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
