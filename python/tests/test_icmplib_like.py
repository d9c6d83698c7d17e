"""ping(), multiping() and async_multiping() against a peer that drops every second
request: results as icmplib's Host gives them."""

import asyncio
import time

import pytest

import echoround

FAST = {"interval": 0.02, "timeout": 0.2}


def check_half_lost(host, address, count):
    assert host.address == address
    assert (host.packets_sent, host.packets_received) == (count, count // 2)
    assert host.packet_loss == 0.5 and host.is_alive
    assert len(host.rtts) == count // 2
    assert 0 < host.min_rtt <= host.avg_rtt <= host.max_rtt < 200  # milliseconds
    assert host.jitter == pytest.approx(
        sum(abs(a - b) for a, b in zip(host.rtts, host.rtts[1:])) / (len(host.rtts) - 1))


def test_ping_counts_the_lost_half(netns):
    netns.drop_every_second_request_to("127.0.0.1")
    check_half_lost(echoround.ping("127.0.0.1", count=4, privileged=True, **FAST), "127.0.0.1", 4)


@pytest.mark.parametrize("run", ["multiping", "async_multiping"])
def test_multiping_gives_a_host_per_address_in_the_order_given(netns, run):
    netns.drop_every_second_request_to("127.0.0.1", "127.0.0.2")
    netns.drop_requests_to("127.0.0.3")
    addresses = ["127.0.0.2", "localhost", "127.0.0.3", "127.0.0.2"]
    if run == "multiping":
        hosts = echoround.multiping(addresses, count=4, **FAST)
    else:
        hosts = asyncio.run(echoround.async_multiping(addresses, count=4, **FAST))
    assert [h.address for h in hosts] == ["127.0.0.2", "127.0.0.1", "127.0.0.3", "127.0.0.2"]
    check_half_lost(hosts[0], "127.0.0.2", 4)
    check_half_lost(hosts[1], "127.0.0.1", 4)
    dead = hosts[2]
    assert (dead.packets_sent, dead.packets_received, dead.packet_loss, dead.is_alive) == (4, 0, 1.0, False)
    assert (dead.min_rtt, dead.avg_rtt, dead.max_rtt, dead.jitter, dead.rtts) == (0.0, 0.0, 0.0, 0.0, [])
    assert hosts[3].rtts == hosts[0].rtts and hosts[3] is not hosts[0]


def test_a_cycle_ends_once_every_address_replied(netns):
    # A whole second of timeout, yet four rounds take about four intervals.
    start = time.monotonic()
    hosts = echoround.multiping(["127.0.0.1", "::1"], count=4, interval=0.05, timeout=1.0)
    assert time.monotonic() - start < 0.6
    assert all(h.packet_loss == 0.0 for h in hosts)


@pytest.mark.parametrize("kwargs, error", [
    ({"count": 0}, ValueError),
    ({"count": 1.0}, TypeError),
    ({"interval": -1}, ValueError),
    ({"timeout": 0}, ValueError),
    ({"privileged": "yes"}, TypeError),
])
def test_wrong_arguments_raise_before_anything_is_sent(kwargs, error):
    with pytest.raises(error):
        echoround.multiping(["127.0.0.1"], **kwargs)
