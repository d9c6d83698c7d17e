"""Ctrl-C during a long cycle: a child process gets SIGINT and ends within 100 ms with
KeyboardInterrupt."""

import signal
import time

from conftest import python_child

CHILD = """
import time, echoround
p = echoround.Pinger(max_rtt=30.0, sockets="raw")
p.add_many(["127.0.0.1", "::1"])
print("running", flush=True)
try:
    p.run()
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic(), flush=True)
"""


def test_sigint_ends_a_long_cycle_within_100_ms_with_keyboard_interrupt(netns):
    child = python_child(CHILD)
    try:
        assert child.stdout.readline() == "running\n"
        time.sleep(0.3)  # well inside run()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)
        ended = time.monotonic()
    finally:
        child.kill()
        child.wait()
    word, at = out.split()
    assert word == "KeyboardInterrupt", err
    assert float(at) - sent < 0.1
    assert child.returncode == 0 and ended - sent < 1.0
