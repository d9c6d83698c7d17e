"""echoround: ping many IPv4 and IPv6 hosts in cycles, with kernel-stamped round trips.

A Pinger holds a set of target addresses. Each run() is one cycle: one ICMP echo request
to every target, a wait window of max_rtt seconds, and each target's first reply with its
round trip, measured by the kernel's own receive and transmit times. The cycle runs in
the C++ library with the Python lock released, so a million targets cost about what they
cost a C++ program.

    import echoround
    p = echoround.Pinger(max_rtt=0.5)
    p.add_many(["127.0.0.1", "::1"])
    cycle = p.run()
    print(cycle.replies, cycle.lost)

ping(), multiping() and async_multiping() give results with the attribute names of
icmplib's Host.

Privilege: raw ICMP sockets need root or CAP_NET_RAW (best not given to an interpreter).
Datagram ICMP sockets ("ping sockets", sockets="datagram") need neither, where the
sysctl net.ipv4.ping_group_range admits a group of the process, for instance
sysctl -w net.ipv4.ping_group_range="0 2147483647". The default, "raw_then_datagram",
takes raw sockets where it may and datagram sockets otherwise.
"""

import math
import time

from . import _echoround
from ._echoround import Cycle, CycleStats

__version__: str = _echoround.__version__
"""The version of the echoround library the module was built from."""

__all__ = [
    "Cycle",
    "CycleStats",
    "Error",
    "Host",
    "PermissionDeniedError",
    "Pinger",
    "__version__",
    "async_multiping",
    "multiping",
    "ping",
]

for _cls in (Cycle, CycleStats):
    _cls.__module__ = __name__


class Error(OSError):
    """A cycle that failed: no socket could be opened, or a read failed.

    kind is the library's kind of error in snake case ("permission", "socket", "read",
    "invalid_argument", "encode", "too_big" or "none"); errno is the system's error
    number, or None where no system call failed. str() gives the library's text, such as "listen
    ip4:icmp : socket: operation not permitted". A permission failure is raised as
    PermissionDeniedError, which is also a PermissionError.
    """

    def __init__(self, text, kind="none", errno=None):
        super().__init__(errno, text)
        self.kind = kind

    def __str__(self):
        return self.strerror or ""

    def __reduce__(self):
        return (type(self), (self.strerror, self.kind, self.errno))


class PermissionDeniedError(Error, PermissionError):
    """An Error of kind "permission": the system refused a socket or one of its settings
    for lack of privilege (no CAP_NET_RAW for raw sockets, a group outside
    net.ipv4.ping_group_range for datagram ones, no CAP_NET_ADMIN for a mark)."""


_echoround._register_errors(Error, PermissionDeniedError)

_SOCKETS = {"raw": 0, "datagram": 1, "raw_then_datagram": 2}
_INT64_MAX = 2**63 - 1
_MAX_SIZE = 65527  # the most echo data an IPv6 datagram holds
_IFNAMSIZ = 16


def _check_int(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"echoround: {name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"echoround: {name} must be from {low} to {high}, not {value}")
    return value


def _check_seconds(name, value, allow_zero=False):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"echoround: {name} must be a number of seconds, not {type(value).__name__}")
    if math.isnan(value) or value < 0 or (value == 0 and not allow_zero):
        raise ValueError(f"echoround: {name} must be {'at least' if allow_zero else 'above'} 0, not {value}")
    return value


def _check_text(name, value):
    if value is not None and not isinstance(value, str):
        raise TypeError(f"echoround: {name} must be a str or None, not {type(value).__name__}")
    return value


def _check_local(name, value, ipv6):
    _check_text(name, value)
    if value:
        try:
            _echoround._check_address(value)
        except ValueError:
            ok = False
        else:
            ok = (":" in value) == ipv6
        if not ok:
            # The library's own text for a local address it cannot read.
            raise ValueError(f"invalid local address {value}")
    return value


def _check_sockets(name, value):
    if not isinstance(value, str):
        raise TypeError(f"echoround: {name} must be a str, not {type(value).__name__}")
    if value not in _SOCKETS:
        raise ValueError(f"echoround: {name} must be \"raw\", \"datagram\" or "
                         f"\"raw_then_datagram\", not {value!r}")


def _check_interface(name, value):
    _check_text(name, value)
    if value and ("\0" in value or len(value.encode()) >= _IFNAMSIZ):
        raise ValueError(f"echoround: {name} {value!r} is no interface name "
                         f"(at most {_IFNAMSIZ - 1} bytes, no NUL)")


def _check_callback(name, value):
    if value is not None and not callable(value):
        raise TypeError(f"echoround: {name} must be callable or None, not {type(value).__name__}")


def _setting(name, doc, check, *args, **kwargs):
    """A Pinger setting: an attribute kept in the slot _|name|, whose every new value is
    first checked by check(name, value, *args, **kwargs), which raises for a wrong one."""
    slot = "_" + name

    def get(self):
        return getattr(self, slot)

    def put(self, value):
        check(name, value, *args, **kwargs)
        setattr(self, slot, value)

    return property(get, put, doc=doc)


class Pinger:
    """One echo pinger: a set of targets, and run() for one cycle over all of them.

    Settings are keyword-only and are also attributes, which may be changed between
    cycles (a cycle reads them when it starts):

    size: echo data length in bytes (a value below 8 counts as 8; at most 65527).
    max_rtt: the wait window of a cycle in seconds, counted from the end of its send
        step; positive; math.inf is a window that only stop() ends.
    sockets: "raw", "datagram" or "raw_then_datagram" (raw where the system grants it,
        datagram sockets otherwise).
    source, source6: the local IPv4 / IPv6 address the sockets are bound to, or None.
    interface: the interface the sockets are bound to, or None.
    ttl: time to live / hop limit of the requests, 1 to 255; 0 the system's default.
    traffic_class: IPv4 TOS byte / IPv6 traffic class, 0 to 255; -1 the system's default.
    mark: firewall mark (SO_MARK, needs CAP_NET_ADMIN); 0 none.

    A wrong type raises TypeError and a wrong value ValueError at once. A Pinger runs one
    cycle at a time; it holds no socket between cycles.
    """

    __slots__ = ("_core", "_size", "_max_rtt", "_sockets", "_source", "_source6",
                 "_interface", "_ttl", "_traffic_class", "_mark", "_on_reply", "__weakref__")

    def __init__(self, *, size=8, max_rtt=1.0, sockets="raw_then_datagram", source=None,
                 source6=None, interface=None, ttl=0, traffic_class=-1, mark=0):
        self._core = _echoround.Core()
        self._on_reply = None
        settings = dict(size=size, max_rtt=max_rtt, sockets=sockets, source=source, source6=source6,
                        interface=interface, ttl=ttl, traffic_class=traffic_class, mark=mark)
        for name, value in settings.items():
            setattr(self, name, value)  # checked as a later assignment is

    size = _setting("size", "Echo data length in bytes (int, 0 to 65527; below 8 counts as 8).",
                    _check_int, 0, _MAX_SIZE)
    max_rtt = _setting("max_rtt", "The wait window of a cycle in seconds (positive; math.inf: until stop()).",
                       _check_seconds)
    sockets = _setting("sockets", "The kind of socket a cycle opens: \"raw\", \"datagram\" or "
                       "\"raw_then_datagram\".", _check_sockets)
    source = _setting("source", "The local IPv4 address the IPv4 socket is bound to (str), or None for any.",
                      _check_local, ipv6=False)
    source6 = _setting("source6", "The local IPv6 address (with its %zone where scoped) the IPv6 socket is "
                       "bound to (str), or None for any.", _check_local, ipv6=True)
    interface = _setting("interface", "The name of the interface both sockets are bound to (str), or None.",
                         _check_interface)
    ttl = _setting("ttl", "Time to live / hop limit of the requests (1 to 255; 0: the system's default).",
                   _check_int, 0, 255)
    traffic_class = _setting("traffic_class", "IPv4 TOS byte and IPv6 traffic class (0 to 255; -1: the "
                             "system's default).", _check_int, -1, 255)
    mark = _setting("mark", "Firewall mark of the requests (0 to 2**32 - 1; 0: none).", _check_int, 0, 2**32 - 1)
    on_reply = _setting("on_reply", """None, or a callable (address: str, rtt: float) called for each reply while a
        cycle runs, with the target's address text and its round trip in seconds.

        It is called on the cycle's own thread (with run_async() too: use
        loop.call_soon_threadsafe to reach the event loop), with the Python lock taken
        for each call: under a microsecond a reply on top of what the callable does (a
        callable that counts takes about 1.5 million replies a second). An exception it
        raises ends the cycle and comes out of run().
        """, _check_callback)

    def add(self, address):
        """Adds one target: an IP literal str ("192.0.2.1", "2001:db8::1",
        "fe80::1%eth0"), or an ipaddress.IPv4Address / IPv6Address.

        Raises ValueError for any other text (names too: a Pinger looks no names up) and
        TypeError for another type. Adding an address again keeps one target; the
        IPv4-mapped form (::ffff:a.b.c.d) is the same target as the IPv4 address.
        Raises RuntimeError while a cycle of this Pinger runs.
        """
        self._core.add(address)

    def add_many(self, addresses):
        """Adds every address of an iterable (of what add() takes), or the hosts of an
        ipaddress.IPv4Network / IPv6Network (as its hosts() gives them; at most 2**24).

        The addresses are all read first: a wrong one raises as add() does and adds none.
        """
        self._core.add_many(addresses)

    def __len__(self):
        """The number of targets."""
        return len(self._core)

    def __repr__(self):
        return f"<echoround.Pinger targets={len(self._core)} sockets={self._sockets!r} max_rtt={self._max_rtt!r}>"

    def _settings(self):
        max_rtt = self._max_rtt
        nanos = _INT64_MAX if math.isinf(max_rtt) else min(_INT64_MAX, max(1, math.ceil(max_rtt * 1e9)))
        return _echoround.CycleSettings(
            self._size, nanos, _SOCKETS[self._sockets], self._source or "", self._source6 or "",
            self._interface or "", self._ttl, self._traffic_class, self._mark)

    def run(self):
        """Runs one cycle and gives its Cycle.

        The Python lock is released for all of it, so other threads run meanwhile.
        Ctrl-C (SIGINT) in the main thread ends the cycle within 100 ms and raises
        KeyboardInterrupt; other signals' Python handlers run at once too. A cycle that
        fails (no socket, a read error) raises Error. Raises Error of kind
        "invalid_argument" while another cycle of this Pinger runs.
        """
        return self._core.run(self._settings(), self._on_reply, False)

    def stop(self):
        """Ends the running cycle as the end of its window would; its run() gives the
        Cycle with the replies so far. Callable from any thread and from a Python signal
        handler; does nothing when no cycle runs."""
        self._core.stop()

    async def run_async(self):
        """Runs one cycle as run() does, on a thread of its own, without blocking the
        asyncio event loop. Cancelling the task stops the cycle; the CancelledError comes
        once it has ended."""
        return await self._run_async(False)

    async def _run_async(self, stop_when_complete):
        import asyncio
        import threading

        loop = asyncio.get_running_loop()
        future = loop.create_future()
        # The thread holds the core, not the Pinger: a Pinger dropped meanwhile is fine.
        core, settings, on_reply = self._core, self._settings(), self._on_reply

        def settle(outcome):
            if future.cancelled():
                return
            if outcome[0]:
                future.set_result(outcome[1])
            else:
                future.set_exception(outcome[1])

        def work():
            try:
                outcome = (True, core.run(settings, on_reply, stop_when_complete))
            except BaseException as e:  # handed to the awaiting task
                outcome = (False, e)
            try:
                loop.call_soon_threadsafe(settle, outcome)
            except RuntimeError:
                pass  # the loop has closed; nobody awaits the result

        threading.Thread(target=work, name="echoround cycle").start()
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            # A stop() that comes before the cycle has begun does nothing: repeat it.
            while not future.done():
                core.stop()
                await asyncio.wait([future], timeout=0.005)
            if not future.cancelled():
                future.exception()  # retrieved: no "never retrieved" warning
            raise


class Host:
    """The results of ping() or multiping() for one address, as icmplib's Host has them.

    address: the IP address pinged (str); rtts: the round trips in milliseconds (list of
    float); min_rtt, avg_rtt, max_rtt and jitter in milliseconds, 0.0 when no reply
    came; packets_sent, packets_received; packet_loss from 0.0 to 1.0; is_alive.
    """

    __slots__ = ("address", "rtts", "packets_sent")

    def __init__(self, address, packets_sent, rtts):
        self.address = address
        self.packets_sent = packets_sent
        self.rtts = rtts

    @property
    def min_rtt(self):
        """The shortest round trip in milliseconds; 0.0 when no reply came."""
        return min(self.rtts) if self.rtts else 0.0

    @property
    def avg_rtt(self):
        """The mean round trip in milliseconds; 0.0 when no reply came."""
        return sum(self.rtts) / len(self.rtts) if self.rtts else 0.0

    @property
    def max_rtt(self):
        """The longest round trip in milliseconds; 0.0 when no reply came."""
        return max(self.rtts) if self.rtts else 0.0

    @property
    def jitter(self):
        """The mean difference between consecutive round trips in milliseconds; 0.0 with
        fewer than two replies."""
        r = self.rtts
        if len(r) < 2:
            return 0.0
        return sum(abs(r[i] - r[i - 1]) for i in range(1, len(r))) / (len(r) - 1)

    @property
    def packets_received(self):
        """The number of replies."""
        return len(self.rtts)

    @property
    def packet_loss(self):
        """The share of requests without a reply, from 0.0 to 1.0."""
        if not self.packets_sent:
            return 0.0
        return 1.0 - len(self.rtts) / self.packets_sent

    @property
    def is_alive(self):
        """True when at least one reply came."""
        return bool(self.rtts)

    def __repr__(self):
        return (f"<Host address={self.address!r} min_rtt={self.min_rtt:.3f} "
                f"avg_rtt={self.avg_rtt:.3f} max_rtt={self.max_rtt:.3f} "
                f"packets_sent={self.packets_sent} packets_received={self.packets_received} "
                f"packet_loss={self.packet_loss:.3f} is_alive={self.is_alive}>")


def _first_address(infos):
    """The first IPv4 address of getaddrinfo()'s answer, else its first IPv6 one."""
    import socket

    for family in (socket.AF_INET, socket.AF_INET6):
        for info in infos:
            if info[0] == family:
                sockaddr = info[4]
                if family == socket.AF_INET6 and sockaddr[3]:
                    return f"{sockaddr[0].split('%')[0]}%{sockaddr[3]}"
                return sockaddr[0]
    raise Error(f"lookup: no IPv4 or IPv6 address in {infos!r}")


def _is_literal(address):
    if not isinstance(address, str):
        return True  # an ipaddress object, or a type that add() refuses
    try:
        _echoround._check_address(address)
    except ValueError:
        return False
    return True


def _resolve(addresses):
    import socket

    return [a if _is_literal(a) else
            _first_address(socket.getaddrinfo(a, None, type=socket.SOCK_DGRAM))
            for a in addresses]


async def _resolve_async(addresses):
    import asyncio
    import socket

    loop = asyncio.get_running_loop()
    out = []
    for a in addresses:
        if _is_literal(a):
            out.append(a)
        else:
            out.append(_first_address(await loop.getaddrinfo(a, None, type=socket.SOCK_DGRAM)))
    return out


class _Rounds:
    """The shared part of multiping() and async_multiping(): one Pinger over the
    addresses, the cycles' round trips gathered per target."""

    def __init__(self, addresses, count, interval, timeout, privileged):
        self.addresses = list(addresses)
        _check_int("count", count, 1, 2**31 - 1)
        _check_seconds("interval", interval, allow_zero=True)
        if privileged is not None and not isinstance(privileged, bool):
            raise TypeError(f"echoround: privileged must be None, True or False, not {type(privileged).__name__}")
        sockets = "raw_then_datagram" if privileged is None else "raw" if privileged else "datagram"
        self.pinger = Pinger(max_rtt=timeout, sockets=sockets)
        self.count = count
        self.interval = interval
        self.slots = []
        self.rtts = []
        self.last = None
        # False while a name among the addresses is still to be looked up.
        self.ready = self.add(self.addresses, False)

    def add(self, addresses, names_looked_up):
        """Adds the addresses; False when there is a name among them that is still to be
        looked up (then none is added)."""
        try:
            self.slots = self.pinger._core.add_many(addresses, True)
        except ValueError:
            if names_looked_up:
                raise
            return False
        self.rtts = [[] for _ in range(len(self.pinger))]
        self.start = time.monotonic()
        return True

    def waits(self):
        """For each cycle, the seconds until it is due (read when the previous one has
        ended)."""
        for i in range(self.count):
            yield max(0.0, self.start + i * self.interval - time.monotonic()) if i else 0.0

    def take(self, cycle):
        self.last = cycle
        rtts = self.rtts
        for i, rtt in enumerate(cycle.rtts):
            if rtt == rtt:  # not NaN
                rtts[i].append(rtt * 1000.0)

    def hosts(self):
        """A Host per address given, from the targets' texts in the last cycle."""
        texts, rtts, count = self.last.addresses, self.rtts, self.count
        hosts = [Host(texts[s], count, rtts[s]) for s in self.slots]
        if len(rtts) < len(hosts):  # an address given twice: a list of its own each
            for h in hosts:
                h.rtts = list(h.rtts)
        return hosts


def multiping(addresses, count=2, interval=1.0, timeout=2.0, privileged=None):
    """Pings every address count times and gives a Host for each, in the order given.

    One count is one cycle over all addresses, which ends as soon as every address has
    replied, or after timeout seconds; interval is the time in seconds between the starts
    of cycles. An address is an IP literal, an ipaddress address, or a name, looked up
    once with the system's resolver (its first IPv4 address, else its first IPv6 one; a
    failed lookup raises socket.gaierror). privileged: None for raw sockets where the
    system grants them and datagram sockets otherwise, True for raw, False for datagram.
    Raises Error when a cycle fails.
    """
    rounds = _Rounds(addresses, count, interval, timeout, privileged)
    if not rounds.ready:
        rounds.add(_resolve(rounds.addresses), True)
    for wait in rounds.waits():
        if wait:
            time.sleep(wait)
        rounds.take(rounds.pinger._core.run(rounds.pinger._settings(), None, True))
    return rounds.hosts()


async def async_multiping(addresses, count=2, interval=1.0, timeout=2.0, privileged=None):
    """multiping() without blocking the asyncio event loop: names are looked up and the
    cycles run without it waiting; cancelling the task stops the running cycle."""
    import asyncio

    rounds = _Rounds(addresses, count, interval, timeout, privileged)
    if not rounds.ready:
        rounds.add(await _resolve_async(rounds.addresses), True)
    for wait in rounds.waits():
        if wait:
            await asyncio.sleep(wait)
        rounds.take(await rounds.pinger._run_async(True))
    return rounds.hosts()


def ping(address, count=4, interval=1.0, timeout=2.0, privileged=None):
    """Pings one address count times and gives its Host (see multiping())."""
    return multiping([address], count, interval, timeout, privileged)[0]
