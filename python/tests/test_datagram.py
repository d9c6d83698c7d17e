"""Datagram ICMP sockets for a user without privilege: uid 65534 with no groups, admitted
by net.ipv4.ping_group_range of the test's namespace."""

import json

from conftest import python_child

CHILD = """
import json, echoround
out = {}
for sockets in ("datagram", "raw_then_datagram", "raw"):
    p = echoround.Pinger(max_rtt=0.3, sockets=sockets)
    p.add_many(["127.0.0.1", "::1"])
    try:
        c = p.run()
        out[sockets] = [c.socket_kind, sorted(c.replies)]
    except echoround.Error as e:
        out[sockets] = [type(e).__name__, e.kind, e.errno, str(e), isinstance(e, PermissionError)]
print(json.dumps(out))
"""


def as_nobody():
    """What CHILD found, run as uid and gid 65534 without supplementary groups."""
    child = python_child(CHILD, user=65534, group=65534, extra_groups=[])
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    return json.loads(out)


def test_an_unprivileged_user_pings_over_datagram_sockets_and_is_refused_raw_ones(netns):
    netns.sysctl("net.ipv4.ping_group_range", "65534 65534")
    got = as_nobody()
    assert got["datagram"] == ["datagram", ["127.0.0.1", "::1"]]
    assert got["raw_then_datagram"] == ["datagram", ["127.0.0.1", "::1"]]
    assert got["raw"] == ["PermissionDeniedError", "permission", 1,
                          "listen ip4:icmp : socket: operation not permitted", True]


def test_without_the_group_setting_datagram_sockets_are_refused_too(netns):
    netns.sysctl("net.ipv4.ping_group_range", "1 0")
    got = as_nobody()
    for sockets in ("datagram", "raw_then_datagram"):
        assert got[sockets] == ["PermissionDeniedError", "permission", 13,
                                "listen udp4 : socket: permission denied", True], sockets
