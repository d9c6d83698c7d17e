"""What a Pinger takes without running a cycle: its settings, its targets, and the
package's face (version, docstrings, stubs, import time). Needs no privilege."""

import ast
import ipaddress
import math
import os
import pathlib
import re
import subprocess
import sys

import pytest

import echoround


@pytest.mark.parametrize("kwargs, error", [
    ({"size": "8"}, TypeError),
    ({"size": 8.0}, TypeError),
    ({"size": True}, TypeError),
    ({"size": -1}, ValueError),
    ({"size": 65528}, ValueError),
    ({"max_rtt": "1"}, TypeError),
    ({"max_rtt": 0}, ValueError),
    ({"max_rtt": -0.5}, ValueError),
    ({"max_rtt": math.nan}, ValueError),
    ({"sockets": 1}, TypeError),
    ({"sockets": "icmp"}, ValueError),
    ({"source": 1}, TypeError),
    ({"source": "::1"}, ValueError),
    ({"source": "localhost"}, ValueError),
    ({"source6": "127.0.0.1"}, ValueError),
    ({"source6": b"::1"}, TypeError),
    ({"interface": "x" * 16}, ValueError),
    ({"interface": "lo\0"}, ValueError),
    ({"ttl": 256}, ValueError),
    ({"ttl": -1}, ValueError),
    ({"ttl": 1.5}, TypeError),
    ({"traffic_class": -2}, ValueError),
    ({"traffic_class": 256}, ValueError),
    ({"mark": -1}, ValueError),
    ({"mark": 2**32}, ValueError),
])
def test_a_wrong_setting_raises_at_once_in_the_constructor_and_as_attribute(kwargs, error):
    with pytest.raises(error):
        echoround.Pinger(**kwargs)
    p = echoround.Pinger()
    (name, value), = kwargs.items()
    before = getattr(p, name)
    with pytest.raises(error):
        setattr(p, name, value)
    assert getattr(p, name) == before


def test_source_text_is_the_librarys():
    with pytest.raises(ValueError, match=r"^invalid local address 192\.0\.2$"):
        echoround.Pinger(source="192.0.2")


def test_settings_are_keyword_only_attributes_with_their_defaults():
    with pytest.raises(TypeError):
        echoround.Pinger(8)  # type: ignore[misc]
    p = echoround.Pinger()
    assert (p.size, p.max_rtt, p.sockets, p.source, p.source6, p.interface, p.ttl,
            p.traffic_class, p.mark, p.on_reply) == (
        8, 1.0, "raw_then_datagram", None, None, None, 0, -1, 0, None)
    good = {"size": 100, "max_rtt": math.inf, "sockets": "datagram", "source": "192.0.2.9",
            "source6": "fe80::1%lo", "interface": "lo", "ttl": 64, "traffic_class": 0xb8,
            "mark": 2**32 - 1}
    q = echoround.Pinger(**good)
    for name, value in good.items():
        assert getattr(q, name) == value
        setattr(p, name, value)
        assert getattr(p, name) == value
    with pytest.raises(TypeError):
        p.on_reply = 42
    with pytest.raises(AttributeError):
        p.no_such_setting = 1


# Every form add() takes, with the address text the target has in results.
ACCEPTED = [
    ("192.0.2.1", "192.0.2.1"),
    ("2001:db8::1", "2001:db8::1"),
    ("2001:DB8:0:0::1", "2001:db8::1"),
    ("::ffff:192.0.2.7", "192.0.2.7"),
    ("fe80::1%eth0", "fe80::1%eth0"),
    ("fe80::1%2", "fe80::1%2"),
    (ipaddress.IPv4Address("198.51.100.3"), "198.51.100.3"),
    (ipaddress.IPv6Address("2001:db8::5"), "2001:db8::5"),
    (ipaddress.IPv6Address("fe80::9%lo"), "fe80::9%lo"),
    (ipaddress.IPv4Interface("192.0.2.4/24"), "192.0.2.4"),
]


@pytest.mark.parametrize("address, text", ACCEPTED)
def test_add_takes_ip_literals_and_ipaddress_addresses(address, text):
    p = echoround.Pinger()
    p.add(address)
    assert len(p) == 1
    assert echoround._echoround._check_address(address) == text


@pytest.mark.parametrize("address, error", [
    ("localhost", ValueError),
    ("example.com", ValueError),
    ("", ValueError),
    ("192.0.2", ValueError),
    ("192.0.2.256", ValueError),
    ("192.0.2.01", ValueError),
    (" 192.0.2.1", ValueError),
    ("192.0.2.1%eth0", ValueError),
    ("fe80::1%", ValueError),
    ("2001:db8::1::2", ValueError),
    ("192.0.2.1\0", ValueError),
    ("192.0.2.0/24", ValueError),
    (ipaddress.IPv4Network("192.0.2.0/24"), ValueError),
    (b"192.0.2.1", TypeError),
    (3221225985, TypeError),
    (None, TypeError),
    (("192.0.2.1",), TypeError),
])
def test_add_refuses_names_and_anything_else(address, error):
    p = echoround.Pinger()
    with pytest.raises(error):
        p.add(address)
    assert len(p) == 0


def test_an_address_added_again_in_any_form_keeps_one_target():
    p = echoround.Pinger()
    for same in ("192.0.2.1", ipaddress.IPv4Address("192.0.2.1"), "::ffff:192.0.2.1",
                 ipaddress.IPv6Address("::ffff:192.0.2.1")):
        p.add(same)
    assert len(p) == 1
    # A zone counts only on a scoped address, where a name and its index are one zone.
    p.add_many(["2001:db8::1", "2001:db8::1%lo", "fe80::1%lo", "fe80::1%1", "fe80::1%2",
                "fe80::1"])
    assert len(p) == 5


def test_add_many_takes_iterables_and_reads_them_whole_before_adding():
    p = echoround.Pinger()
    p.add_many(f"192.0.2.{i}" for i in range(1, 11))
    p.add_many(["192.0.2.1", ipaddress.IPv6Address("2001:db8::1")])
    assert len(p) == 11
    with pytest.raises(ValueError):
        p.add_many(["198.51.100.1", "no.such.name"])
    with pytest.raises(TypeError):
        p.add_many(["198.51.100.1", 7])
    with pytest.raises(TypeError):
        p.add_many("192.0.2.1")
    with pytest.raises(TypeError):
        p.add_many(42)
    assert len(p) == 11


def test_add_many_refuses_a_network_too_large_to_be_meant():
    p = echoround.Pinger()
    with pytest.raises(ValueError, match="more than 16777216 hosts"):
        p.add_many(ipaddress.IPv6Network("2001:db8::/64"))
    assert len(p) == 0


PUBLIC = ["Pinger", "Cycle", "CycleStats", "Error", "PermissionDeniedError", "Host", "ping",
          "multiping", "async_multiping"]


def test_every_public_name_has_a_docstring_and_a_stub():
    assert sorted(echoround.__all__) == sorted(PUBLIC + ["__version__"])
    for name in PUBLIC:
        obj = getattr(echoround, name)
        assert obj.__doc__ and obj.__doc__.strip(), name
        for attr, member in vars(obj).items() if isinstance(obj, type) else ():
            if not attr.startswith("_") and (callable(member) or isinstance(member, property)):
                assert member.__doc__, f"{name}.{attr}"
    stub = pathlib.Path(echoround.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    stubbed = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef))}
    stubbed |= {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    assert stubbed >= set(PUBLIC + ["__version__"])
    assert pathlib.Path(echoround.__file__).with_name("py.typed").exists()


def test_version_is_the_librarys():
    source = pathlib.Path(os.environ.get("ECHOROUND_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
    cmake = (source / "CMakeLists.txt").read_text()
    assert echoround.__version__ == re.search(r"project\(echoround VERSION ([0-9.]+)", cmake).group(1)


def test_error_is_an_oserror_with_kind_and_errno_and_the_librarys_text():
    e = echoround.Error("listen ip4:icmp : setsockopt: no such device", "socket", 19)
    assert isinstance(e, OSError) and not isinstance(e, PermissionError)
    assert (e.kind, e.errno, str(e)) == ("socket", 19, "listen ip4:icmp : setsockopt: no such device")
    p = echoround.PermissionDeniedError("listen ip4:icmp : socket: operation not permitted",
                                        "permission", 1)
    assert isinstance(p, PermissionError) and isinstance(p, echoround.Error)
    assert echoround.Error("echoround: x", "invalid_argument").errno is None


def test_import_takes_under_50_ms():
    # -X importtime gives the cumulative microseconds of each import, the package's last.
    out = subprocess.run([sys.executable, "-X", "importtime", "-c", "import echoround"],
                         capture_output=True, text=True, check=True).stderr
    line = [l for l in out.splitlines() if l.rstrip().endswith("| echoround")][-1]
    assert int(line.split("|")[1]) < 50_000, out
