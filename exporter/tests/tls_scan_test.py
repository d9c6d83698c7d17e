#!/usr/bin/env python3
"""testssl.sh against the exporter's TLS port: no finding rated medium or worse.

The exporter serves TLS with a certificate made here (openssl, P-256) and its default
TLS settings. testssl.sh checks the protocols, the server's cipher order, the cipher
categories, forward secrecy and the known vulnerabilities (renegotiation, LUCKY13,
BEAST, POODLE, ...): every finding must be rated OK, INFO or LOW; MEDIUM, HIGH,
CRITICAL, and WARN (a check it could not make) fail. The certificate's own findings
(a test CA, a short life, no revocation URL) and the HTTP headers are the operator's
choice and left out.

testssl.sh runs offline: only 127.0.0.1 (as root in a network namespace of the test's
own, which has only its loopback), no DNS lookup (--nodns=none), no OCSP or CRL fetch,
each connection and the whole scan bounded in time.

Needs testssl.sh (Debian package testssl.sh) and openssl.

  tls_scan_test.py EXPORTER_BINARY
"""
import json
import os
import shutil
import subprocess

import harness as h

SCAN_SECONDS = 180
FAILING = ("MEDIUM", "HIGH", "CRITICAL", "WARN")


def test():
    testssl = shutil.which("testssl") or shutil.which("testssl.sh")
    if testssl is None:
        h.skip("needs testssl.sh (Debian package testssl.sh)")
    if shutil.which("openssl") is None:
        h.skip("needs openssl")
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-tls-scan-")
    h.own_namespace()
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", "server.key", "-out", "server.crt", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       stdin=subprocess.DEVNULL)
    h.check(r.returncode == 0, "openssl: " + r.stdout)
    web = os.path.join(tmp, "web.yml")
    h.write_file(web, "tls_server_config: {cert_file: server.crt, key_file: server.key}\n")
    e = h.Exporter(binary, ["--web.config.file=" + web, "127.0.0.1"], os.path.join(tmp, "exporter.log"))
    h.check(e.address.startswith("127.0.0.1:"), "listening on %s" % e.address)
    report = os.path.join(tmp, "testssl.json")
    argv = [testssl, "--nodns=none", "--quiet", "--color", "0", "--warnings", "off",
            "--connect-timeout", "5", "--openssl-timeout", "5",
            "--protocols", "--server-preference", "--std", "--fs", "--vulnerable",
            "--jsonfile", report, e.address]
    try:
        r = subprocess.run(argv, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           stdin=subprocess.DEVNULL, timeout=SCAN_SECONDS)
    except subprocess.TimeoutExpired:
        h.fail("testssl.sh did not finish within %d s" % SCAN_SECONDS)
    h.check(os.path.exists(report), "testssl.sh wrote no report (exit %d):\n%s" % (r.returncode, r.stdout[-4000:]))
    with open(report) as f:
        findings = json.load(f)
    bad = ["%s %s: %s" % (x["severity"], x["id"], x["finding"]) for x in findings if x["severity"] in FAILING]
    checked = {x["id"] for x in findings}
    for must in ("TLS1_3", "cipher_order", "secure_client_renego", "LUCKY13", "cipherlist_AVERAGE"):
        h.check(must in checked, "testssl.sh did not check %s:\n%s" % (must, r.stdout[-4000:]))
    print("testssl.sh: %d findings, %d rated medium or worse" % (len(findings), len(bad)))
    h.check(not bad, "testssl.sh findings:\n" + "\n".join(bad))
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
