"""Cycles on real sockets, in a network namespace of the test's own: results, callbacks,
errors, and a cycle beside other threads and asyncio tasks."""

import array
import asyncio
import errno
import gc
import ipaddress
import math
import signal
import threading
import time

import pytest

import echoround

SILENT = "127.0.0.9"


@pytest.fixture
def loopback(netns):
    """Three loopback targets that answer, one that does not, and ::1."""
    netns.drop_requests_to(SILENT)
    p = echoround.Pinger(max_rtt=0.3, sockets="raw")
    p.add_many(["127.0.0.1", "127.0.0.2", SILENT, "::1"])
    return p


def test_a_cycle_reports_each_targets_first_reply_and_the_silent_one_as_lost(loopback):
    c = loopback.run()
    assert c.addresses == ["127.0.0.1", "127.0.0.2", SILENT, "::1"]
    assert sorted(c.replies) == ["127.0.0.1", "127.0.0.2", "::1"]
    assert all(0 < rtt < 0.3 for rtt in c.replies.values())
    assert c.lost == [SILENT]
    assert c.socket_kind == "raw" and len(c) == 4
    assert isinstance(c.rtts, array.array) and c.rtts.typecode == "d"
    assert [c.replies.get(a, "lost") for a in c.addresses] == [
        "lost" if math.isnan(r) else r for r in c.rtts]
    s = c.stats
    assert (s.sent, s.write_errors, s.reported, s.zero_rtt, s.not_target, s.not_echo_reply,
            s.unreadable, s.kernel_drops) == (4, 0, 3, 0, 0, 0, 0, 0)
    # The results are built once and kept.
    assert c.replies is c.replies and c.addresses is c.addresses
    # A target added later is in the next cycle, not in this one's results.
    loopback.add("127.0.0.3")
    assert len(c.addresses) == 4 and loopback.run().addresses[-1] == "127.0.0.3"


def test_columnar_results_reach_numpy_without_a_copy(loopback):
    np = pytest.importorskip("numpy")
    c = loopback.run()
    a = np.frombuffer(c.rtts)
    assert a.shape == (4,) and np.isnan(a[2]) and np.all(a[[0, 1, 3]] > 0)
    c.rtts[0] = 42.0
    assert a[0] == 42.0  # the same memory


@pytest.mark.parametrize("network", [
    "127.0.0.0/30", "127.0.0.4/31", "127.0.0.8/32", "::1/128", "2001:db8::/126",
    "2001:db8::4/127", "2001:db8::ff00/120",
])
def test_add_many_of_a_network_adds_what_its_hosts_gives(netns, network):
    net = ipaddress.ip_network(network)
    p = echoround.Pinger(max_rtt=0.05, sockets="raw")
    p.add_many(net)
    assert p.run().addresses == [str(h) for h in net.hosts()]


def test_on_reply_gets_every_reply_with_its_target_text_and_seconds(loopback):
    got = []
    loopback.on_reply = lambda address, rtt: got.append((address, rtt))
    c = loopback.run()
    assert sorted(got) == sorted(c.replies.items())
    assert all(type(a) is str and type(r) is float for a, r in got)


def test_an_exception_in_on_reply_ends_the_cycle_and_comes_out_of_run(loopback):
    class Boom(Exception):
        pass

    calls = []

    def fail(address, rtt):
        calls.append(address)
        raise Boom(address)

    loopback.on_reply = fail
    loopback.max_rtt = 5.0
    start = time.monotonic()
    with pytest.raises(Boom) as caught:
        loopback.run()
    assert time.monotonic() - start < 1.0
    assert len(calls) == 1 and caught.value.args == (calls[0],)
    # The Pinger is whole: the next cycle runs.
    loopback.on_reply = None
    loopback.max_rtt = 0.2
    assert len(loopback.run().replies) == 3


def test_a_cycle_that_cannot_open_its_socket_raises_error_with_kind_and_errno(netns):
    p = echoround.Pinger(max_rtt=0.1, sockets="raw", interface="nosuchif0")
    p.add("127.0.0.1")
    with pytest.raises(echoround.Error) as caught:
        p.run()
    e = caught.value
    assert (e.kind, e.errno) == ("socket", errno.ENODEV)
    assert not isinstance(e, PermissionError)
    assert str(e) == "listen ip4:icmp : setsockopt: no such device"


def test_other_threads_run_while_run_waits(loopback):
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        loopback.run()
    finally:
        done.set()
        t.join()
    assert len(ticks) > 50  # about 300 in the window of 0.3 s


def test_a_second_run_of_the_same_pinger_is_refused_while_one_runs(loopback):
    loopback.max_rtt = 1.0
    replied = threading.Event()
    loopback.on_reply = lambda address, rtt: replied.set()
    t = threading.Thread(target=loopback.run)
    t.start()
    try:
        assert replied.wait(5)  # the cycle runs: its window lasts about a second more
        with pytest.raises(echoround.Error) as caught:
            loopback.run()
        assert caught.value.kind == "invalid_argument"
        with pytest.raises(RuntimeError):
            loopback.add("127.0.0.5")
    finally:
        loopback.stop()
        t.join()


@pytest.mark.parametrize("how", ["another thread", "a signal handler", "on_reply"])
def test_stop_ends_a_long_cycle_early_with_its_results(loopback, how):
    loopback.max_rtt = math.inf
    if how == "another thread":
        timer = threading.Timer(0.2, loopback.stop)
        timer.start()
    elif how == "a signal handler":
        old = signal.signal(signal.SIGALRM, lambda *_: loopback.stop())
        signal.setitimer(signal.ITIMER_REAL, 0.2)
    else:
        loopback.on_reply = lambda address, rtt: loopback.stop()
    start = time.monotonic()
    try:
        c = loopback.run()
    finally:
        if how == "a signal handler":
            signal.signal(signal.SIGALRM, old)
    assert time.monotonic() - start < 1.0
    assert c.replies and SILENT in c.lost


def test_run_async_leaves_the_event_loop_free_and_cancelling_stops_the_cycle(loopback):
    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.005)

        ticker = asyncio.create_task(tick())
        c = await loopback.run_async()
        assert len(c.replies) == 3
        assert ticks > 20  # about 60 in the window of 0.3 s

        loopback.max_rtt = math.inf
        for delay in (0.0, 0.1):  # before the cycle has begun, and while it waits
            task = asyncio.create_task(loopback.run_async())
            await asyncio.sleep(delay)
            start = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert time.monotonic() - start < 0.5
        ticker.cancel()
        # The Pinger is free again.
        loopback.max_rtt = 0.1
        return await loopback.run_async()

    assert len(asyncio.run(main()).replies) == 3


def test_a_pinger_dropped_while_its_run_async_is_pending_does_not_crash(netns):
    async def main():
        p = echoround.Pinger(max_rtt=0.2, sockets="raw")
        p.add("127.0.0.1")
        p.on_reply = lambda address, rtt: None
        pending = asyncio.ensure_future(p.run_async())
        cancelled = echoround.Pinger(max_rtt=math.inf, sockets="raw")
        cancelled.add("::1")
        gone = asyncio.ensure_future(cancelled.run_async())
        del p, cancelled
        gc.collect()
        await asyncio.sleep(0.05)
        gone.cancel()
        c = await pending
        with pytest.raises(asyncio.CancelledError):
            await gone
        return c

    assert asyncio.run(main()).addresses == ["127.0.0.1"]
