"""Helpers for the exporter's scripted tests (Python standard library only).

Each test makes what it needs for itself (network namespaces, the exporter, Prometheus,
Chromium) and removes it again, also when it fails: processes are ended by their pid,
namespaces and their /etc/netns folders deleted. Names carry this process's pid.
"""
import atexit
import ctypes
import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77
CLONE_NEWNET = 0x40000000
_counter = [0]
_cleanups = []


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def fail(why):
    raise AssertionError(why)


def check(cond, why):
    if not cond:
        fail(why)


def is_root():
    return os.geteuid() == 0


def require_root():
    if not is_root():
        skip("needs root for network namespaces and raw ICMP sockets")
    if shutil.which("ip") is None:
        skip("needs ip(8) from iproute2")


def on_exit(fn):
    """Runs |fn| at the end, last registered first, whatever happens."""
    _cleanups.append(fn)


def _run_cleanups():
    while _cleanups:
        fn = _cleanups.pop()
        try:
            fn()
        except Exception as e:  # keep cleaning up
            print("cleanup: %s" % e, file=sys.stderr)


atexit.register(_run_cleanups)
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, lambda s, f: sys.exit(128 + s))


def sh(*argv, check_rc=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       stdin=subprocess.DEVNULL)
    if check_rc and r.returncode != 0:
        fail("%s: exit %d: %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
    return r.stdout


def unique(prefix):
    _counter[0] += 1
    return ("erx%d-%s%d" % (os.getpid(), prefix, _counter[0]))[:15]


class Netns:
    """A network namespace of this test, loopback up. delete() ends what runs in it."""

    def __init__(self):
        self.name = unique("n")
        sh("ip", "netns", "add", self.name)
        on_exit(self.delete)
        sh("ip", "-n", self.name, "link", "set", "lo", "up")

    def exec_argv(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def write_etc(self, name, text):
        d = "/etc/netns/" + self.name
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "w") as f:
            f.write(text)

    def enter(self):
        """Moves this process (single-threaded) into the namespace: its sockets and the
        children it starts from now on live there."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                fail("setns: %s" % os.strerror(ctypes.get_errno()))
        finally:
            os.close(fd)

    def delete(self):
        out = sh("ip", "netns", "pids", self.name, check_rc=False)
        for pid in out.split():
            if pid == str(os.getpid()):
                continue  # this test, which may have entered the namespace
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "del", self.name, check_rc=False)
        shutil.rmtree("/etc/netns/" + self.name, ignore_errors=True)


def own_namespace():
    """As root: a fresh namespace that this process enters (loopback pings there see only
    our own replies). Without root: None, and the process stays where it is."""
    if not is_root() or shutil.which("ip") is None:
        return None
    ns = Netns()
    ns.enter()
    return ns


def link_with_peer(here, mtu=None):
    """A veth link from |here| (192.0.2.1/24) to a peer namespace that answers at
    192.0.2.2; nothing answers at 192.0.2.3. With |mtu|, the link's MTU. Returns the
    peer namespace."""
    peer = Netns()
    a, b = unique("va"), unique("vb")
    sh("ip", "link", "add", a, "netns", here.name, "type", "veth", "peer", "name", b,
       "netns", peer.name)
    if mtu is not None:
        sh("ip", "-n", here.name, "link", "set", a, "mtu", str(mtu))
        sh("ip", "-n", peer.name, "link", "set", b, "mtu", str(mtu))
    sh("ip", "-n", here.name, "addr", "add", "192.0.2.1/24", "dev", a)
    sh("ip", "-n", here.name, "link", "set", a, "up")
    sh("ip", "-n", peer.name, "addr", "add", "192.0.2.2/24", "dev", b)
    sh("ip", "-n", peer.name, "link", "set", b, "up")
    for _ in range(300):
        if "state UP" in sh("ip", "-n", here.name, "link", "show", a) and \
                "state UP" in sh("ip", "-n", peer.name, "link", "show", b):
            break
        time.sleep(0.01)
    return peer


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def temp_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    on_exit(lambda: shutil.rmtree(d, ignore_errors=True))
    return d


class Process:
    """A child process with its standard error in a file; stopped by pid at the end."""

    def __init__(self, argv, log_path, env=None):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env)
        on_exit(self.stop)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_for(self, pattern, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = re.search(pattern, self.text(), re.M)
            if m:
                return m
            if self.proc.poll() is not None:
                fail("%s ended with %s before %r:\n%s" % (self.proc.args, self.proc.returncode,
                                                         pattern, self.text()))
            time.sleep(0.05)
        fail("no %r within %ds:\n%s" % (pattern, timeout, self.text()))

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            if self.wait(5) is None:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Exporter(Process):
    """echoround-exporter listening on 127.0.0.1 on a port it chose."""

    def __init__(self, binary, args, log_path, prefix=()):
        super().__init__(list(prefix) + [binary, "--web.listen-address=127.0.0.1:0"] + list(args),
                         log_path)
        m = self.wait_for(r"msg=listening address=(\S+)")
        self.address = m.group(1)

    def stop_cleanly(self):
        """SIGTERM; the exporter must end with status 0 and no sanitizer report."""
        self.signal(signal.SIGTERM)
        rc = self.wait(15)
        text = self.text()
        check(rc == 0, "exporter: exit status %s after SIGTERM:\n%s" % (rc, text[-4000:]))
        for mark in ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"):
            check(mark not in text, "exporter: %s report:\n%s" % (mark, text[-8000:]))

    def get(self, path, accept_gzip=False, timeout=30):
        req = urllib.request.Request("http://%s%s" % (self.address, path))
        if accept_gzip:
            req.add_header("Accept-Encoding", "gzip")
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            body = resp.read()
            if resp.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            return resp.status, dict(resp.headers), body.decode()


def request_on(sock, path):
    """Sends GET |path| with Connection: close on |sock| and returns all it gets back."""
    sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
    out = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return out
        out += piece


def wait_until(what, cond, timeout=20):
    """Asks |cond| every 0.2 s until it gives something true, and returns that; fails
    after |timeout| seconds."""
    deadline = time.time() + timeout
    while True:
        got = cond()
        if got:
            return got
        check(time.time() < deadline, "no %s within %ds" % (what, timeout))
        time.sleep(0.2)


def start_prometheus(tmp, scrape_configs, interval="1s"):
    """A Prometheus on 127.0.0.1 with TMP/prometheus.yml: the global settings and the
    |scrape_configs| YAML text. Returns the process and its address once it is ready."""
    address = "127.0.0.1:%d" % free_port()
    cfg = os.path.join(tmp, "prometheus.yml")
    write_file(cfg, "global: {scrape_interval: %s, evaluation_interval: %s}\n"
                    "scrape_configs:\n%s" % (interval, interval, scrape_configs))
    p = Process(["prometheus", "--config.file=" + cfg,
                 "--storage.tsdb.path=" + os.path.join(tmp, "data"),
                 "--web.listen-address=" + address], os.path.join(tmp, "prometheus.log"))
    p.wait_for("Server is ready to receive web requests", timeout=60)
    return p, address


def prometheus_values(prom, expr):
    """The values of the instant query |expr| on the Prometheus at |prom|."""
    url = "http://%s/api/v1/query?%s" % (prom, urllib.parse.urlencode({"query": expr}))
    with urllib.request.urlopen(url, timeout=10) as resp:
        data = json.load(resp)
    check(data["status"] == "success", "%s: %s" % (expr, data))
    return [float(r["value"][1]) for r in data["data"]["result"]]


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def exporter_with_config(binary, tmp, yaml, name="exporter", prefix=()):
    """An exporter on the configuration |yaml|, written to TMP/NAME.yml; logs in NAME.log."""
    cfg = os.path.join(tmp, name + ".yml")
    write_file(cfg, yaml)
    return Exporter(binary, ["--config.file=" + cfg], os.path.join(tmp, name + ".log"), prefix)


# The Prometheus rules the package ships.
RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "exporter",
                     "rules.yml")


def prometheus(tmp, name, targets, args=(), config="", rules=True, interval="1s"):
    """A real Prometheus on 127.0.0.1 (a free port), with the shipped rules unless
    |rules| is false, scraping |targets| as the job echoround every |interval| (the
    scrape may take as long); storage and log in TMP/NAME*. Returns its address and its
    Process, once it is ready."""
    if shutil.which("prometheus") is None:
        skip("needs prometheus (Debian package prometheus)")
    listen = "127.0.0.1:%d" % free_port()
    cfg = os.path.join(tmp, name + ".yml")
    write_file(cfg, "global: {scrape_interval: %s, scrape_timeout: %s, evaluation_interval: 1s}\n"
                    % (interval, interval) +
                    "rule_files: [%s]\n"
                    "scrape_configs:\n  - job_name: echoround\n"
                    "    static_configs: [{targets: %s}]\n%s"
                    % (json.dumps(os.path.abspath(RULES)) if rules else "", json.dumps(list(targets)), config))
    p = Process(["prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + os.path.join(tmp, name),
                 "--web.listen-address=" + listen] + list(args), os.path.join(tmp, name + ".log"))
    p.wait_for("Server is ready to receive web requests", timeout=60)
    return listen, p


def prom_api(prom, path, timeout=10):
    with urllib.request.urlopen("http://%s/api/v1/%s" % (prom, path), timeout=timeout) as resp:
        data = json.load(resp)
    check(data["status"] == "success", "%s: %s" % (path, data))
    return data["data"]


def prom_query(prom, expr, timeout=10):
    """The result list of an instant query."""
    return prom_api(prom, "query?" + urllib.parse.urlencode({"query": expr}), timeout)["result"]


def by_ip(results):
    """{ip label: value} of a query's results ("" for results without one)."""
    return {r["metric"].get("ip", ""): float(r["value"][1]) for r in results}


def wait_scraped(prom, proc, targets=1, timeout=60):
    """Until |targets| scrape targets of |prom| are up."""
    deadline = time.time() + timeout
    while by_ip(prom_query(prom, 'sum(up{job="echoround"})')).get("") != float(targets):
        check(time.time() < deadline, "Prometheus does not scrape the exporter:\n" + proc.text())
        time.sleep(0.5)


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_metrics(text):
    """[(name, {label: value}, float)] of a text exposition."""
    out = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        check(m is not None, "unparsable line %r" % line)
        labels = {k: v for k, v in LABEL.findall(m.group(3) or "")}
        out.append((m.group(1), labels, float(m.group(4))))
    return out


def value(samples, name, **labels):
    vals = [v for n, l, v in samples if n == name and all(l.get(k) == x for k, x in labels.items())]
    check(len(vals) == 1, "want one %s%s, found %d" % (name, labels, len(vals)))
    return vals[0]


def chromium_argv(width, height, *args, profile=None):
    """Headless Chromium with a fresh profile (or |profile|) and a window of the size
    given, then |args|; skips the test where Chromium is missing."""
    chromium = shutil.which("chromium")
    if chromium is None:
        skip("needs chromium (Debian package chromium)")
    argv = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + (profile or temp_dir("exporter-chromium-")), "--hide-scrollbars",
            "--force-color-profile=srgb", "--window-size=%d,%d" % (width, height)] + list(args)
    if is_root():
        argv.insert(1, "--no-sandbox")
    return argv


def exporter_binary():
    check(len(sys.argv) >= 2, "usage: %s EXPORTER_BINARY [ARTIFACT_DIR]" % sys.argv[0])
    return os.path.abspath(sys.argv[1])


def log_lines(text):
    """The log lines without their time stamps."""
    return [re.sub(r"^ts=\S+ ", "", l) for l in text.splitlines() if l]


def main(test):
    """Runs |test|, prints PASS or the failure, exits 0, 1 or 77."""
    try:
        test()
    except AssertionError as e:
        print("FAIL: %s" % e)
        _run_cleanups()
        sys.exit(1)
    _run_cleanups()
    print("PASS")
    sys.exit(0)
