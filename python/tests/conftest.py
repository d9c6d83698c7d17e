"""Fixtures of the binding's tests: a network namespace of the test's own, entered by the
test process itself (its sockets, threads and children live there), a packet filter in
it, and child Python processes."""

import ctypes
import os
import shutil
import subprocess
import sys
import uuid

import pytest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class NetNS:
    """A namespace with loopback up. Everything the test starts meanwhile runs in it."""

    def __init__(self, name):
        self.name = name

    def nft(self, script):
        """Loads an nft script into the namespace's packet filter."""
        subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)

    def drop_requests_to(self, *addresses):
        """Drops every echo request to |addresses|: silent targets."""
        rules = "".join(
            f"    {'ip6' if ':' in a else 'ip'} daddr {a} "
            f"{'icmpv6 type echo-request' if ':' in a else 'icmp type echo-request'} drop\n"
            for a in addresses)
        self.nft("table inet silent {\n  chain in {\n    type filter hook input priority 0;\n"
                 f"{rules}  }}\n}}\n")

    def drop_every_second_request_to(self, *addresses):
        """Drops the 1st, 3rd, 5th ... echo request to each of |addresses| (a counter each)."""
        rules = "".join(
            f"    ip daddr {a} icmp type echo-request numgen inc mod 2 0 drop\n" for a in addresses)
        self.nft("table inet lossy {\n  chain in {\n    type filter hook input priority 0;\n"
                 f"{rules}  }}\n}}\n")

    def sysctl(self, name, value):
        subprocess.run(["sysctl", "-q", "-w", f"{name}={value}"], check=True)


def _privileged_reason():
    if os.geteuid() != 0:
        return "needs root (raw sockets and network namespaces)"
    for tool in ("ip", "nft", "sysctl"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    return None


@pytest.fixture
def netns():
    """A fresh network namespace that the test runs in, removed afterwards."""
    reason = _privileged_reason()
    if reason:
        pytest.skip(reason)
    name = "erpy" + uuid.uuid4().hex[:10]
    subprocess.run(["ip", "netns", "add", name], check=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        yield NetNS(name)
    finally:
        _setns(home)
        os.close(home)
        subprocess.run(["ip", "netns", "del", name], check=False)


def python_child(code, **kwargs):
    """Starts a Python child running |code| with this test's package on its path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)
