#!/usr/bin/env python3
"""Where the exporter listens: several addresses, or the sockets of systemd's socket
activation.

- Three --web.listen-address (127.0.0.1, 127.0.0.2, [::1]): a msg=listening line for
  each, and each serves /metrics and the health endpoint; POST /-/reload on the last.
- One client's share of the connections holds across the addresses: 127.0.0.3 holding
  half its share on each IPv4 address gets no more on either, and a place it gives
  back on one is there on the other; connections to both at once from two threads
  keep exactly its share open, the rest closed at once; another client still scrapes.
- An address that cannot be bound: exit 1 with an error that names it.
- --web.systemd-socket under the real systemd-socket-activate (Debian package systemd)
  with two sockets and their names: both serve, a log line for each with its name, and
  SIGTERM ends it cleanly.
- A launcher that passes sockets as systemd does (LISTEN_PID, LISTEN_FDS from
  descriptor 3): a listening socket serves; a socket that does not listen, a datagram
  socket, and LISTEN_PID of another process are each refused with exit 1 and a message
  that says why; beside --web.listen-address it is a usage error.

As root everything runs in a network namespace of the test's own; otherwise on the
machine's loopback addresses.

  listen_test.py EXPORTER_BINARY
"""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import harness as h

CLIENT = "127.0.0.3"
ROUNDS = 12


def get(address, path="/-/healthy"):
    with urllib.request.urlopen("http://%s%s" % (address, path), timeout=10) as resp:
        return resp.status, resp.read().decode()


def split(address):
    host, port = address.rsplit(":", 1)
    return host.strip("[]"), int(port)


def connect_from(source, address):
    host, port = split(address)
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.settimeout(5)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def check_serves(addresses):
    for a in addresses:
        status, body = get(a)
        h.check(status == 200, "%s: /-/healthy %d" % (a, status))
        _, metrics = get(a, "/metrics")
        h.check('echoround_targets{group="default"} 1' in metrics,
                "%s: no default group of one target in /metrics" % a)


def kept_open(socks):
    """Those of |socks| that the exporter has not closed."""
    poller = select.poll()
    by_fd = {}
    for s in socks:
        poller.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    ended = set()
    for fd, _ in poller.poll(0):
        s = by_fd[fd]
        try:
            if s.recv(1) == b"":
                ended.add(s)
        except (ConnectionResetError, socket.timeout):
            ended.add(s)
    return [s for s in socks if s not in ended]


def open_fds(address):
    _, metrics = get(address, "/metrics")
    return int(float(re.search(r"^process_open_fds (\S+)$", metrics, re.M).group(1)))


def check_several_addresses(binary, tmp):
    # A low limit of open files gives a small share of connections per client.
    e = h.Exporter(binary, ["--web.listen-address=127.0.0.2:0", "--web.listen-address=[::1]:0",
                            "--web.enable-lifecycle", "127.0.0.1"],
                   os.path.join(tmp, "several.log"),
                   prefix=("prlimit", "--nofile=1024:1024"))
    lines = re.findall(r"msg=listening address=(\S+) .*", e.text())
    h.check(len(lines) == 3, "want three listening lines: %s" % lines)
    h.check(lines[0].startswith("127.0.0.1:") and lines[1].startswith("127.0.0.2:")
            and lines[2].startswith("[::1]:"), "listening lines: %s" % lines)
    check_serves(lines)
    # The lifecycle endpoints on another address than the first.
    req = urllib.request.Request("http://%s/-/reload" % lines[2], method="POST")
    with urllib.request.urlopen(req, timeout=20) as resp:
        h.check(resp.status == 200, "POST /-/reload on %s: %d" % (lines[2], resp.status))
    e.wait_for(r"msg=\"configuration reloaded\"")

    share = 8 + int(re.search(r"probes_per_client=(\d+)", e.text()).group(1))
    idle = open_fds(lines[2])

    def closed(socks):
        for s in socks:
            s.close()
        # Until the exporter has closed them too.
        h.wait_until("the connections closed", lambda: open_fds(lines[2]) <= idle, timeout=20)

    # One client, half its share on each IPv4 address: one more on either is refused;
    # a place given back on one is there on the other.
    half = {lines[0]: [connect_from(CLIENT, lines[0]) for _ in range(share // 2)],
            lines[1]: [connect_from(CLIENT, lines[1]) for _ in range(share - share // 2)]}
    time.sleep(0.3)
    held = half[lines[0]] + half[lines[1]]
    h.check(len(kept_open(held)) == share, "the share was not kept: %d of %d" % (len(kept_open(held)), share))
    for a in lines[:2]:
        beyond = connect_from(CLIENT, a)
        time.sleep(0.3)
        h.check(kept_open([beyond]) == [], "%s: a connection beyond the share was kept" % a)
        beyond.close()
    check_serves(lines[:2])  # another client meanwhile
    half[lines[0]].pop().close()
    time.sleep(0.3)
    again = connect_from(CLIENT, lines[1])
    time.sleep(0.3)
    h.check(kept_open([again]) == [again], "the place given back was not there on the other address")
    closed(held + [again])

    # All at once from two threads, one an address: still the share in all. Where two
    # listening threads admitted at the same moment the table could let one more in,
    # which a round rarely shows: several rounds.
    for round in range(ROUNDS):
        socks = {lines[0]: [], lines[1]: []}

        def flood(address):
            for _ in range(share):
                socks[address].append(connect_from(CLIENT, address))

        threads = [threading.Thread(target=flood, args=(a,)) for a in socks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.3)  # the refused ones are closed by then
        counts = {a: len(kept_open(s)) for a, s in socks.items()}
        h.check(sum(counts.values()) == share, "round %d: client %s kept %s open across two "
                "addresses, want %d in all" % (round, CLIENT, counts, share))
        closed(socks[lines[0]] + socks[lines[1]])
    e.stop_cleanly()


def check_address_in_use(binary):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    taken = "127.0.0.1:%d" % holder.getsockname()[1]
    r = subprocess.run([binary, "--web.listen-address=127.0.0.2:0", "--web.listen-address=" + taken],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    want = 'msg="cannot serve HTTP" err="listen tcp %s: bind: address already in use"' % taken
    h.check(r.returncode == 1 and want in r.stderr, "exit %d:\n%s" % (r.returncode, r.stderr))
    holder.close()


def check_socket_activate(binary, tmp):
    if shutil.which("systemd-socket-activate") is None:
        print("no systemd-socket-activate (Debian package systemd): the launcher below only")
        return
    ports = (h.free_port(), h.free_port())
    addresses = ["127.0.0.1:%d" % ports[0], "[::1]:%d" % ports[1]]
    p = h.Process(["systemd-socket-activate", "-l", addresses[0], "-l", addresses[1],
                   "--fdname=web4:web6", binary, "--web.systemd-socket", "127.0.0.1"],
                  os.path.join(tmp, "activate.log"))
    # It starts the exporter at the first connection, which then waits in the backlog.
    for _ in range(100):
        try:
            first = connect_from("127.0.0.1", addresses[0])
            break
        except ConnectionRefusedError:
            time.sleep(0.05)
    else:
        h.fail("systemd-socket-activate did not listen:\n" + p.text())
    p.wait_for(r"msg=listening address=\[::1\]")
    text = p.text()
    for a, name in zip(addresses, ("web4", "web6")):
        h.check(re.search(r"msg=listening address=%s .*socket=%s$" % (re.escape(a), name), text, re.M),
                "no listening line for %s named %s:\n%s" % (a, name, text))
    check_serves(addresses)
    first.sendall(b"GET /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    h.check(first.recv(100).startswith(b"HTTP/1.1 200"), "the first connection was not served")
    first.close()
    p.signal(signal.SIGTERM)
    h.check(p.wait(15) == 0, "exit after SIGTERM:\n" + p.text())


# Moves the descriptors named in argv[1] (commas between) to 3, 4, ..., sets LISTEN_FDS
# and LISTEN_PID (its own pid, which the program keeps, or argv[2]), and execs argv[3:].
LAUNCHER = """
import os, sys
fds = [int(f) for f in sys.argv[1].split(",")]
high = [os.dup(f) for f in fds]
while min(high) < 3 + len(fds):
    high = [os.dup(f) for f in high]
for i, f in enumerate(high):
    os.dup2(f, 3 + i)
os.environ["LISTEN_FDS"] = str(len(fds))
os.environ["LISTEN_PID"] = sys.argv[2] or str(os.getpid())
os.execv(sys.argv[3], sys.argv[3:])
"""


class Launched(h.Process):
    """|binary| with |socks| at descriptors 3, 4, ... as systemd passes them; LISTEN_PID
    is the exporter's own pid, or |pid| when given."""

    def __init__(self, binary, args, socks, log_path, pid=None, names=None):
        fds = [s.fileno() for s in socks]
        env = dict(os.environ)
        for k in ("LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"):
            env.pop(k, None)
        if names:
            env["LISTEN_FDNAMES"] = names
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", LAUNCHER, ",".join(map(str, fds)), str(pid or ""), binary]
            + list(args), stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            pass_fds=fds, env=env)
        h.on_exit(self.stop)


def listening_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def check_launcher(binary, tmp):
    good = listening_socket()
    address = "127.0.0.1:%d" % good.getsockname()[1]
    p = Launched(binary, ["--web.systemd-socket", "127.0.0.1"], [good],
                 os.path.join(tmp, "launched.log"), names="metrics")
    p.wait_for(r"msg=listening address=%s .*socket=metrics" % re.escape(address))
    check_serves([address])
    p.signal(signal.SIGTERM)
    h.check(p.wait(15) == 0, "exit after SIGTERM:\n" + p.text())

    bound = socket.socket()
    bound.bind(("127.0.0.1", 0))  # bound, not listening
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    cases = [
        ("a socket that does not listen", [listening_socket(), bound], None,
         "descriptor 4 is not listening; want a listening TCP socket (ListenStream=)"),
        ("a datagram socket", [udp], None,
         "descriptor 3 is not a stream socket; want a listening TCP socket (ListenStream=)"),
        ("LISTEN_PID of another process", [listening_socket()], 1,
         "systemd passed no socket to this process (LISTEN_PID is 1, this process is "),
    ]
    for i, (what, socks, pid, want) in enumerate(cases):
        q = Launched(binary, ["--web.systemd-socket"], socks, os.path.join(tmp, "refused%d.log" % i),
                     pid=pid)
        rc = q.wait(20)
        text = q.text()
        h.check(rc == 1 and "--web.systemd-socket: " + want in text and "msg=listening" not in text,
                "%s: exit %s:\n%s" % (what, rc, text))
        for s in socks:
            if s.type == socket.SOCK_STREAM and s is not bound:
                # Not taken over: nothing accepts on it but the test's own backlog.
                s.settimeout(1)
                c = socket.create_connection(s.getsockname(), timeout=2)
                h.check(s.accept() is not None, "%s: the socket was not left as it came" % what)
                c.close()
        for s in socks:
            s.close()
    good.close()

    r = subprocess.run([binary, "--web.systemd-socket", "--web.listen-address=127.0.0.1:0"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    h.check(r.returncode == 2 and "exclude each other" in r.stderr,
            "both flags: exit %d: %s" % (r.returncode, r.stderr))


def test():
    binary = h.exporter_binary()
    tmp = h.temp_dir("exporter-listen-")
    h.own_namespace()
    check_several_addresses(binary, tmp)
    check_address_in_use(binary)
    check_socket_activate(binary, tmp)
    check_launcher(binary, tmp)


if __name__ == "__main__":
    h.main(test)
