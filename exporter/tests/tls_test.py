#!/usr/bin/env python3
"""TLS and basic auth from a web configuration file (--web.config.file).

Certificates are made here with openssl: a CA for the server, one for the clients, a
client certificate and an expired one; the bcrypt hash with the C library's crypt.

- A real Prometheus scrapes over TLS with a client certificate and basic auth.
- Refused, each in its own way: a wrong password and none (401 with a WWW-Authenticate
  challenge), no client certificate, an expired one and one of another CA (the
  handshake fails), plain HTTP to the TLS port (400).
- Without the users' section the same port serves without a password; the response
  headers of the file are on every reply.
- SIGHUP reads the file again: a new password applies at once; a faulty file keeps the
  running users.
- AEAD suites only, in the server's order, TLS 1.2 and 1.3; a renegotiation that the
  client starts gets the no_renegotiation alert (not a closed connection); a client
  whose bytes come one at a time is served.
- The password is in no log line, also at --log.level=debug.
- Faulty web configurations stop the start with FILE:LINE:COL and status 1.

Needs openssl; the Prometheus part needs Debian's prometheus.

  tls_test.py EXPORTER_BINARY
"""
import base64
import ctypes
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request

import harness as h

PASSWORD = "Corr3ct-h0rse:battery"  # a colon in it is part of the password


def openssl(*args, cwd):
    r = subprocess.run(["openssl"] + list(args), cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
    h.check(r.returncode == 0, "openssl %s:\n%s" % (" ".join(args), r.stdout))


def make_certificates(d):
    """ca.crt/server.crt/server.key, client-ca.crt, client.crt/key, expired.crt/key, and
    stranger.crt/key: a client certificate of the other CA."""
    for ca in ("ca", "client-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2",
                "-subj", "/CN=echoround test " + ca, cwd=d)
    h.write_file(os.path.join(d, "server.ext"), "subjectAltName=IP:127.0.0.1\n")
    h.write_file(os.path.join(d, "client.ext"), "extendedKeyUsage=clientAuth\n")
    for name, ca, ext in (("server", "ca", "server.ext"), ("client", "client-ca", "client.ext"),
                          ("stranger", "ca", "client.ext")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", name + ".crt", cwd=d)
    # An expired client certificate of the right CA: openssl ca sets the dates.
    os.makedirs(os.path.join(d, "db"))
    h.write_file(os.path.join(d, "db", "index.txt"), "")
    h.write_file(os.path.join(d, "ca.cnf"),
                 "[ca]\ndefault_ca=c\n[c]\ndir=%s\ndatabase=$dir/db/index.txt\n"
                 "new_certs_dir=$dir/db\nserial=$dir/db/serial\ndefault_md=sha256\n"
                 "policy=p\nunique_subject=no\n[p]\ncommonName=supplied\n" % d)
    h.write_file(os.path.join(d, "db", "serial"), "1000\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "expired.key", "-out", "expired.csr", "-subj", "/CN=expired", cwd=d)
    openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "client-ca.crt", "-keyfile",
            "client-ca.key", "-in", "expired.csr", "-out", "expired.crt", "-notext",
            "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", cwd=d)


def bcrypt(password):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt.restype = ctypes.c_char_p
    salt = lib.crypt_gensalt(b"$2b$", 10, None, 0)
    return lib.crypt(password.encode(), salt).decode()


def tls_context(d, cert=None):
    ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.crt"))
    if cert:
        ctx.load_cert_chain(os.path.join(d, cert + ".crt"), os.path.join(d, cert + ".key"))
    return ctx


def get(e, d, cert="client", user=None, password=None):
    """(status, headers) of GET /metrics over TLS; raises on a failed handshake."""
    req = urllib.request.Request("https://%s/metrics" % e.address)
    if user is not None:
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        req.add_header("Authorization", "Basic " + token)
    try:
        with urllib.request.urlopen(req, timeout=10, context=tls_context(d, cert)) as resp:
            resp.read()
            return resp.status, resp.headers
    except urllib.error.HTTPError as err:
        return err.code, err.headers


def handshake_refused(e, d, cert):
    """True when the exporter refuses the client's certificate (or its lack) in the
    handshake: no HTTP reply comes."""
    try:
        status, _ = get(e, d, cert, "prometheus", PASSWORD)
    except (ssl.SSLError, ConnectionError, urllib.error.URLError) as err:
        print("refused as wanted (%s): %s" % (cert, err))
        return True
    print("answered %s with a certificate %s" % (status, cert))
    return False


def check_refusals(e, d):
    status, headers = get(e, d, "client", "prometheus", PASSWORD)
    h.check(status == 200, "the right password: %s" % status)
    h.check(headers.get("Strict-Transport-Security") == "max-age=31536000",
            "no header of the file: %s" % dict(headers))
    for user, password in (("prometheus", "wrong"), ("prometheus", ""), ("nobody", PASSWORD),
                           (None, None)):
        status, headers = get(e, d, "client", user, password)
        h.check(status == 401, "%s/%s: status %s" % (user, password, status))
        h.check(headers.get("WWW-Authenticate", "").startswith("Basic "),
                "no challenge: %s" % dict(headers))
    h.check(handshake_refused(e, d, None), "a client without a certificate was served")
    h.check(handshake_refused(e, d, "expired"), "an expired client certificate was served")
    h.check(handshake_refused(e, d, "stranger"), "a certificate of another CA was served")
    # Plain HTTP to the TLS port.
    host, port = e.address.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while True:
        try:
            piece = s.recv(4096)
        except (socket.timeout, ConnectionError):
            break
        if not piece:
            break
        got += piece
    s.close()
    h.check(got.startswith(b"HTTP/1.0 400 "), "plain HTTP to the TLS port: %r" % got[:200])


def check_prometheus(e, d, tmp):
    if shutil.which("prometheus") is None:
        print("note: prometheus not installed; the scrape over TLS is left out")
        return
    h.write_file(os.path.join(d, "password"), PASSWORD)
    p, prom = h.start_prometheus(tmp, """  - job_name: echoround
    scheme: https
    tls_config: {ca_file: %(d)s/ca.crt, cert_file: %(d)s/client.crt, key_file: %(d)s/client.key}
    basic_auth: {username: prometheus, password_file: %(d)s/password}
    static_configs: [{targets: ['%(target)s']}]
""" % {"d": d, "target": e.address})
    h.wait_until("a scrape over TLS",
                 lambda: h.prometheus_values(prom, 'up{job="echoround"}') == [1.0], 60)
    h.wait_until("the exporter's series",
                 lambda: h.prometheus_values(prom, "echoround_build_info"), 30)
    p.stop()


def check_reload(e, d, web):
    """SIGHUP reads the web configuration again: a new password applies, a faulty file
    keeps the running one."""
    text = open(web).read()
    h.write_file(web, re.sub(r"prometheus: '[^']*'", "prometheus: '%s'" % bcrypt("n3w"), text))
    e.signal(signal.SIGHUP)
    e.wait_for(r'msg="web configuration reloaded"')
    h.check(get(e, d, "client", "prometheus", "n3w")[0] == 200, "the new password is refused")
    h.check(get(e, d, "client", "prometheus", PASSWORD)[0] == 401, "the old password still works")
    h.write_file(web, "basic_auth_users: [\n")
    e.signal(signal.SIGHUP)
    e.wait_for(r'msg="web configuration reload failed; keeping the running one" err="%s:2:1: '
               % re.escape(web))
    h.check(get(e, d, "client", "prometheus", "n3w")[0] == 200, "a faulty reload dropped the users")


def handshake(e, d, ciphers, version=ssl.TLSVersion.TLSv1_2):
    """The suite the exporter picks from |ciphers| (in the client's order), or None when
    the handshake fails."""
    ctx = tls_context(d)
    ctx.minimum_version = ctx.maximum_version = version
    ctx.set_ciphers(ciphers)
    host, port = e.address.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=host) as s:
                return s.cipher()[0]
    except (ssl.SSLError, ConnectionError):
        return None


def check_suites_and_renegotiation(e, d):
    """AEAD suites only, in the server's order; a renegotiation that the client starts
    gets the no_renegotiation alert, and the connection serves on."""
    for cbc in ("ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-SHA256"):
        h.check(handshake(e, d, cbc) is None, "the CBC suite %s was served" % cbc)
    # The client asks for ChaCha20 first; the server's order has AES-128-GCM first.
    got = handshake(e, d, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-AES128-GCM-SHA256")
    h.check(got == "ECDHE-ECDSA-AES128-GCM-SHA256", "the client's order won: %s" % got)
    h.check(handshake(e, d, "ALL", ssl.TLSVersion.TLSv1_1) is None, "TLS 1.1 was served")
    # The alert ends OpenSSL's handshake (it gives up the connection then), and the
    # exporter serves on.
    out = renegotiate(e.address, d)
    h.check("RENEGOTIATING" in out, "no renegotiation was tried:\n" + out[-2000:])
    h.check("no renegotiation" in out, "the renegotiation was not refused with the alert:\n" + out[-2000:])
    h.check(get(e, d, None)[0] == 200, "no scrape after a refused renegotiation")


class TricklingRelay:
    """A relay on 127.0.0.1 to the exporter for one connection that passes the client's
    bytes on one at a time (each record's header in five pieces), the exporter's as
    they come."""

    def __init__(self, e):
        self.target = e.address.rsplit(":", 1)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        self.listener.settimeout(20)
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        server = socket.create_connection((self.target[0], int(self.target[1])), timeout=10)
        server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.settimeout(0.05)
        server.settimeout(0.05)
        deadline = time.time() + 30
        try:
            while time.time() < deadline:
                try:
                    data = client.recv(65536)
                    if not data:
                        break
                    for i in range(len(data)):
                        server.sendall(data[i:i + 1])
                        time.sleep(0.0005)
                except socket.timeout:
                    pass
                try:
                    back = server.recv(65536)
                    if not back:
                        break
                    client.sendall(back)
                except socket.timeout:
                    pass
        except OSError:
            pass
        client.close()
        server.close()

    def join(self):
        self.thread.join()
        self.listener.close()


def renegotiate(address, d):
    """openssl s_client's output after it asked for a renegotiation (a line "R")."""
    p = subprocess.Popen(["openssl", "s_client", "-tls1_2", "-connect", address, "-CAfile",
                          os.path.join(d, "ca.crt")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    p.stdin.write("R\n")
    p.stdin.flush()
    time.sleep(1.5)
    out, _ = p.communicate("", timeout=30)
    return out


def check_trickled_records(e, d):
    """A client whose bytes come one at a time: its records reach GnuTLS whole and in
    order, and the request is served; its renegotiation is refused as a whole."""
    relay = TricklingRelay(e)
    try:
        host, port = relay.address.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=20) as raw:
            with tls_context(d).wrap_socket(raw, server_hostname="127.0.0.1") as s:
                got = h.request_on(s, "/-/healthy")
    finally:
        relay.join()
    h.check(got.startswith(b"HTTP/1.1 200 ") and got.endswith(b"OK\n"), "trickled request: %r" % got[:200])
    relay = TricklingRelay(e)
    try:
        out = renegotiate(relay.address, d)
    finally:
        relay.join()
    h.check("RENEGOTIATING" in out and "no renegotiation" in out,
            "a trickled renegotiation was not refused with the alert:\n" + out[-2000:])


def check_start_fault(binary, path, what, want):
    """The exporter started with the web configuration |path| ends with status 1 and
    logs |want| after the file's name; returns its output."""
    r = subprocess.run([binary, "--web.listen-address=127.0.0.1:0", "--web.config.file=" + path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       stdin=subprocess.DEVNULL, timeout=30)
    h.check(r.returncode == 1, "%s: status %d:\n%s" % (what, r.returncode, r.stdout))
    h.check('msg="cannot load the web configuration" err="%s%s' % (path, want) in r.stdout,
            "%s: want %r in:\n%s" % (what, want, r.stdout))
    return r.stdout


def check_start_faults(binary, d):
    cases = [
        ("tls_server_config:\n  cert_file: server.crt\n  key_file: nothere.key\n",
         ":3:13: key_file: cannot read %s/nothere.key: no such file or directory" % d),
        ("tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
         ":3:13: key_file: %s/client.key with %s/server.crt: " % (d, d)),
        ("basic_auth_users:\n  prometheus: %s\n" % PASSWORD,
         ":2:15: basic_auth_users.prometheus: not a bcrypt hash"),
    ]
    for i, (yaml, want) in enumerate(cases):
        path = os.path.join(d, "bad%d.yml" % i)
        h.write_file(path, yaml)
        out = check_start_fault(binary, path, yaml, want)
        h.check(PASSWORD not in out, "the password is in the log:\n" + out)


def set_up(prefix):
    """(exporter binary, temporary folder, certificates folder) in a namespace of this
    process's own where root may make one; skips without openssl."""
    if shutil.which("openssl") is None:
        h.skip("needs openssl")
    binary = h.exporter_binary()
    tmp = h.temp_dir(prefix)
    d = os.path.join(tmp, "certs")
    os.makedirs(d)
    h.own_namespace()
    make_certificates(d)
    return binary, tmp, d


def test():
    binary, tmp, d = set_up("exporter-tls-")
    web = os.path.join(d, "web.yml")
    h.write_file(web, """tls_server_config:
  cert_file: server.crt
  key_file: server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: client-ca.crt
http_server_config:
  headers: {Strict-Transport-Security: max-age=31536000}
basic_auth_users:
  prometheus: '%s'
""" % bcrypt(PASSWORD))
    e = h.Exporter(binary, ["--web.config.file=" + web, "--log.level=debug", "127.0.0.1"],
                   os.path.join(tmp, "exporter.log"))
    check_refusals(e, d)
    check_prometheus(e, d, tmp)
    check_reload(e, d, web)
    e.stop_cleanly()
    h.check(PASSWORD not in e.text() and PASSWORD.split(":")[0] not in e.text(),
            "the password is in the log:\n" + e.text())

    # TLS without users and without client certificates: served to anyone over TLS.
    open_web = os.path.join(d, "open.yml")
    h.write_file(open_web, "tls_server_config: {cert_file: server.crt, key_file: server.key}\n")
    e = h.Exporter(binary, ["--web.config.file=" + open_web], os.path.join(tmp, "open.log"))
    status, _ = get(e, d, None)
    h.check(status == 200, "TLS without users: status %s" % status)
    check_suites_and_renegotiation(e, d)
    check_trickled_records(e, d)
    e.stop_cleanly()
    check_start_faults(binary, d)


if __name__ == "__main__":
    h.main(test)
