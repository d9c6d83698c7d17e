"""Type stubs of the package echoround."""

import array
import ipaddress
from typing import Callable, Iterable, Optional, Union

_Address = Union[str, ipaddress.IPv4Address, ipaddress.IPv6Address]
_Network = Union[ipaddress.IPv4Network, ipaddress.IPv6Network]

__version__: str
__all__: list[str]

class Error(OSError):
    """A cycle that failed: kind in snake case, errno or None, the library's text."""
    kind: str
    def __init__(self, text: str, kind: str = ..., errno: Optional[int] = ...) -> None: ...

class PermissionDeniedError(Error, PermissionError):
    """An Error of kind "permission"."""

class CycleStats:
    """The counts of one cycle."""
    @property
    def sent(self) -> int: ...
    @property
    def write_errors(self) -> int: ...
    @property
    def reported(self) -> int: ...
    @property
    def zero_rtt(self) -> int: ...
    @property
    def not_target(self) -> int: ...
    @property
    def not_echo_reply(self) -> int: ...
    @property
    def duplicate(self) -> int: ...
    @property
    def unreadable(self) -> int: ...
    @property
    def left_queued(self) -> int: ...
    @property
    def kernel_drops(self) -> int: ...

class Cycle:
    """The results of one cycle; round trips in seconds."""
    @property
    def replies(self) -> dict[str, float]: ...
    @property
    def lost(self) -> list[str]: ...
    @property
    def stats(self) -> CycleStats: ...
    @property
    def socket_kind(self) -> str: ...
    @property
    def addresses(self) -> list[str]: ...
    @property
    def rtts(self) -> array.array[float]: ...
    def __len__(self) -> int: ...

class Pinger:
    """One echo pinger: a set of targets, and run() for one cycle over all of them."""
    size: int
    max_rtt: float
    sockets: str
    source: Optional[str]
    source6: Optional[str]
    interface: Optional[str]
    ttl: int
    traffic_class: int
    mark: int
    on_reply: Optional[Callable[[str, float], object]]
    def __init__(self, *, size: int = ..., max_rtt: float = ..., sockets: str = ...,
                 source: Optional[str] = ..., source6: Optional[str] = ...,
                 interface: Optional[str] = ..., ttl: int = ..., traffic_class: int = ...,
                 mark: int = ...) -> None: ...
    def add(self, address: _Address) -> None: ...
    def add_many(self, addresses: Union[Iterable[_Address], _Network]) -> None: ...
    def __len__(self) -> int: ...
    def run(self) -> Cycle: ...
    def stop(self) -> None: ...
    async def run_async(self) -> Cycle: ...

class Host:
    """The results of ping() or multiping() for one address (milliseconds)."""
    address: str
    rtts: list[float]
    packets_sent: int
    def __init__(self, address: str, packets_sent: int, rtts: list[float]) -> None: ...
    @property
    def min_rtt(self) -> float: ...
    @property
    def avg_rtt(self) -> float: ...
    @property
    def max_rtt(self) -> float: ...
    @property
    def jitter(self) -> float: ...
    @property
    def packets_received(self) -> int: ...
    @property
    def packet_loss(self) -> float: ...
    @property
    def is_alive(self) -> bool: ...

def ping(address: _Address, count: int = ..., interval: float = ..., timeout: float = ...,
         privileged: Optional[bool] = ...) -> Host:
    """Pings one address count times."""

def multiping(addresses: Iterable[_Address], count: int = ..., interval: float = ...,
              timeout: float = ..., privileged: Optional[bool] = ...) -> list[Host]:
    """Pings every address count times; a Host each, in the order given."""

async def async_multiping(addresses: Iterable[_Address], count: int = ..., interval: float = ...,
                          timeout: float = ..., privileged: Optional[bool] = ...) -> list[Host]:
    """multiping() without blocking the asyncio event loop."""
