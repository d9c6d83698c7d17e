#!/usr/bin/env python3
"""The TLS options of the exporters' shared web configuration format, with real
clients (openssl s_client and Python's ssl) against the running exporter.

- client_allowed_sans: with verified client certificates, a certificate of the right CA
  gets through when it carries an allowed name, and is refused in the handshake (TLS 1.2
  and 1.3) when it carries another name or none; with VerifyClientCertIfGiven a client
  without a certificate still gets through.
- cipher_suites: TLS 1.2 serves the listed suites only, the server's first one when the
  client offers all; curve_preferences: an unlisted curve is refused, the listed ones
  are picked in the file's order.
- A faulty option stops the start with FILE:LINE:COL and status 1; at a reload it keeps
  the running configuration.

Certificates are made here with openssl. Needs openssl.

  tls_options_test.py EXPORTER_BINARY
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess

import harness as h
import tls_test

ALLOWED = "scraper.example.net"


def make_client_certificates(d):
    """allowed.crt (DNS and IP names, one of them allowed) and othername.crt (a name that
    is not), both of the client CA; client.crt of make_certificates() has no name."""
    for name, sans in (("allowed", "DNS:%s,IP:192.0.2.7" % ALLOWED),
                       ("othername", "DNS:other.example.net,IP:192.0.2.8")):
        h.write_file(os.path.join(d, name + ".ext"),
                     "extendedKeyUsage=clientAuth\nsubjectAltName=%s\n" % sans)
        tls_test.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                         "/CN=" + ALLOWED, cwd=d)
        tls_test.openssl("x509", "-req", "-in", name + ".csr", "-CA", "client-ca.crt", "-CAkey",
                         "client-ca.key", "-CAcreateserial", "-days", "1", "-extfile",
                         name + ".ext", "-out", name + ".crt", cwd=d)


def served(e, d, cert, version):
    """True when a GET /metrics over TLS |version| with |cert| (None: no certificate)
    gets 200; False when the handshake or the connection fails."""
    ctx = tls_test.tls_context(d, cert)
    ctx.minimum_version = ctx.maximum_version = version
    host, port = e.address.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=host) as s:
                reply = h.request_on(s, "/metrics")
    except (ssl.SSLError, ConnectionError, socket.timeout) as err:
        print("refused (%s, %s): %s" % (cert, version, err))
        return False
    if not reply.startswith(b"HTTP/1.1 200"):
        print("no reply (%s, %s): %r" % (cert, version, reply[:100]))
        return False
    return True


def s_client(e, d, *args):
    """openssl s_client's output for a connection with the allowed certificate."""
    r = subprocess.run(["openssl", "s_client", "-connect", e.address, "-CAfile",
                        os.path.join(d, "ca.crt"), "-cert", os.path.join(d, "allowed.crt"),
                        "-key", os.path.join(d, "allowed.key")] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       stdin=subprocess.DEVNULL, timeout=30)
    return r.stdout


def negotiated(out):
    """(suite, server temp key) of an s_client output; None, None when it failed."""
    suite = re.search(r"Cipher is (\S+)", out)
    key = re.search(r"Server Temp Key: ([^\n]+)", out)
    if suite is None or suite.group(1) == "(NONE)":
        return None, None
    return suite.group(1), key.group(1) if key else None


def curve(key, bits):
    """True when the temp key text (OpenSSL writes "ECDH, secp384r1, 384 bits",
    "ECDH, prime256v1, 256 bits" or "ECDH, P-384, 384 bits") is of the NIST curve of
    |bits|."""
    names = ("P-%d" % bits, "secp%dr1" % bits, "prime%dv1" % bits)
    return key is not None and any(n in key for n in names)


WEB = """tls_server_config:
  cert_file: server.crt
  key_file: server.key
  client_auth_type: %s
  client_ca_file: client-ca.crt
  prefer_server_cipher_suites: false
  cipher_suites:
    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
  curve_preferences: [CurveP384, CurveP256]
  client_allowed_sans: [%s, 'spiffe://example.net/other']
"""


def check_names(e, d):
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        h.check(served(e, d, "allowed", version), "an allowed name was refused (%s)" % version)
        for cert in ("othername", "client", None):
            h.check(not served(e, d, cert, version),
                    "a client certificate %s without an allowed name was served (%s)" % (cert, version))


def check_suites_and_curves(e, d):
    tls12 = ["-tls1_2"]
    # All suites offered, in the client's order: the file's first one that fits the
    # server's ECDSA key is picked, whatever the client prefers.
    suite, key = negotiated(s_client(e, d, *tls12, "-cipher",
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ALL"))
    h.check(suite == "ECDHE-ECDSA-AES256-GCM-SHA384", "the file's first suite was not picked: %s" % suite)
    h.check(curve(key, 384), "the file's first curve was not picked: %s" % key)
    h.check(negotiated(s_client(e, d, *tls12, "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"))[0]
            == "ECDHE-ECDSA-CHACHA20-POLY1305", "a listed suite was refused")
    for unlisted in ("ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-SHA384"):
        h.check(negotiated(s_client(e, d, *tls12, "-cipher", unlisted))[0] is None,
                "the unlisted suite %s was served" % unlisted)
    # Curves: only the listed ones, in the file's order.
    suite, key = negotiated(s_client(e, d, *tls12, "-curves", "P-256:P-384"))
    h.check(curve(key, 384), "the file's curve order did not win: %s" % key)
    suite, key = negotiated(s_client(e, d, *tls12, "-curves", "P-256"))
    h.check(curve(key, 256), "a listed curve was refused: %s" % key)
    for unlisted in ("X25519", "P-521"):
        for version in ("-tls1_2", "-tls1_3"):
            out = s_client(e, d, version, "-curves", unlisted)
            h.check(negotiated(out)[0] is None, "the unlisted curve %s was served (%s):\n%s"
                    % (unlisted, version, out[-1500:]))
    # TLS 1.3 takes its ciphers from the same list: AES-256-GCM and ChaCha20 are served,
    # AES-128-GCM is not.
    suite, _ = negotiated(s_client(e, d, "-tls1_3"))
    h.check(suite == "TLS_AES_256_GCM_SHA384", "TLS 1.3 did not follow the list: %s" % suite)
    h.check(negotiated(s_client(e, d, "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"))[0] is None,
            "TLS 1.3 served a cipher that is not in the list")


def check_faults(binary, d, e, web):
    cases = [
        ("  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA]\n",
         ':4:19: tls_server_config.cipher_suites: \\"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA\\" is not an AEAD suite'),
        # The certificate's key is ECDSA: RSA suites alone leave TLS 1.2 nothing.
        ("  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n",
         ":4:18: tls_server_config.cipher_suites: no suite for the ECDSA key of %s/server.crt" % d),
        ("  curve_preferences: [CurveP256, secp256k1]\n",
         ':4:34: tls_server_config.curve_preferences: unknown curve \\"secp256k1\\"'),
        ("  client_allowed_sans: [%s]\n" % ALLOWED,
         ":4:24: tls_server_config.client_allowed_sans: needs client_auth_type"),
    ]
    for i, (line, want) in enumerate(cases):
        path = os.path.join(d, "bad-option%d.yml" % i)
        h.write_file(path, "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + line)
        tls_test.check_start_fault(binary, path, line, want)
        # The same fault in the running exporter's file: it serves on as before.
        shutil.copyfile(path, web)
        e.signal(signal.SIGHUP)
        e.wait_for(r'msg="web configuration reload failed; keeping the running one" err="%s%s'
                   % (re.escape(web), re.escape(want)))
        h.check(served(e, d, "allowed", ssl.TLSVersion.TLSv1_3), "a faulty reload stopped the serving")
        h.check(not served(e, d, "othername", ssl.TLSVersion.TLSv1_3),
                "a faulty reload dropped the allowed names")


def test():
    binary, tmp, d = tls_test.set_up("exporter-tls-options-")
    make_client_certificates(d)
    web = os.path.join(d, "web.yml")
    h.write_file(web, WEB % ("RequireAndVerifyClientCert", ALLOWED))
    e = h.Exporter(binary, ["--web.config.file=" + web, "127.0.0.1"],
                   os.path.join(tmp, "exporter.log"))
    check_names(e, d)
    check_suites_and_curves(e, d)
    check_faults(binary, d, e, web)
    e.stop_cleanly()

    # VerifyClientCertIfGiven: no certificate passes, one with a wrong name does not.
    h.write_file(web, WEB % ("VerifyClientCertIfGiven", "192.0.2.7"))
    e = h.Exporter(binary, ["--web.config.file=" + web, "127.0.0.1"],
                   os.path.join(tmp, "if-given.log"))
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        h.check(served(e, d, None, version), "a client without a certificate was refused (%s)" % version)
        h.check(served(e, d, "allowed", version), "an allowed IP address name was refused (%s)" % version)
        h.check(not served(e, d, "othername", version), "a wrong name was served (%s)" % version)
    e.stop_cleanly()


if __name__ == "__main__":
    h.main(test)
