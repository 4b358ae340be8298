"""Attacks on the console's connections from this machine, 30 s each, while
the operator works: slow readers that take replies a trickle at a time,
hundreds of silent connections from the operator's own address, a stream
of short-lived silent ones, and new connections from a hundred addresses at
500 and 2,000 a second. The operator logged in before the attack; every
half second it starts a call on a new connection (the health probe and the
dashboard in turn), its client pausing half a second before it sends and
again before it reads. Every call is answered 200 soon, none is closed, and
the program's memory stays bounded during the attack and comes back after.

The attacks run in a process of their own (console_attackers.py)."""

import socket
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import Restartable, binary_path
from console_attackers import PAUSE_SECONDS, SteadyOperator, cpu_seconds, rss_mb
from console_flood import OperatorBound, Running, bearer_of, login_request, sanitized

ATTACKERS = Path(__file__).resolve().parent / "console_attackers.py"
ATTACK_SECONDS = 30.0
# Each call is answered in well under a second on an idle machine. The
# sanitizer build's bound is measured in the run (OperatorBound).
ANSWERED_WITHIN = 3.0
# The program's resident memory during the attack, over its value when the
# attack starts.
GROWTH_MB = 100
# And within AFTER_SECONDS of the attack's end. The allocator keeps some of
# what the attack's connections used (freed blocks of its arenas that are
# not at their top are not handed back), so this allows more than nothing,
# but far less than the attack may take.
AFTER_MB = 40
AFTER_SECONDS = 15.0
# The sanitizer build's allocator also holds freed blocks in its quarantine
# (16 MB here) before it reuses them.
QUARANTINE_MB = 16
# The attacker's pace must reach this share of what it claims.
PACE_SHARE = 0.9


@pytest.fixture
def console(program, workdir):
    env = {}
    if sanitized(binary_path()):
        # AddressSanitizer keeps freed memory in quarantine (256 MB) and, in
        # the suites, never hands memory back: here it keeps little and hands
        # back what is freed, so that the figures are the program's own.
        env["ASAN_OPTIONS"] = (program.env["ASAN_OPTIONS"] + f":quarantine_size_mb={QUARANTINE_MB}"
                               ":allocator_release_to_os_interval_ms=200")
    return Restartable(program, workdir, env=env).start()


class Memory:
    """The program's resident memory from the block's start: at the start,
    the peak while it lasts (sampled every 0.1 s)."""

    def __init__(self, pid):
        self.pid = pid
        self.after_mb = AFTER_MB + (QUARANTINE_MB if sanitized(binary_path()) else 0)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    def sample(self):
        while not self.done.wait(0.1):
            self.peak = max(self.peak, rss_mb(self.pid))

    def __enter__(self):
        self.start = self.peak = rss_mb(self.pid)
        self.cpu = cpu_seconds(self.pid)
        self.began = time.monotonic()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.cpu = cpu_seconds(self.pid) - self.cpu
        self.lasted = time.monotonic() - self.began
        return False

    def settle(self):
        """The memory once it is back within after_mb of the start, or after
        AFTER_SECONDS, whichever comes first."""
        waited = time.monotonic()
        while (after := rss_mb(self.pid)) >= self.start + self.after_mb and time.monotonic() - waited < AFTER_SECONDS:
            time.sleep(0.2)
        self.after = after
        return after

    def __str__(self):
        return (f"RSS {self.start:.0f} MB at the start, peak {self.peak:.0f} MB, after {self.after:.0f} MB; "
                f"program CPU {self.cpu:.1f} s in {self.lasted:.1f} s")

    def check(self):
        assert self.peak < self.start + GROWTH_MB, str(self)
        assert self.after < self.start + self.after_mb, str(self)


def split_login(port, token, apart=2.0):
    """A login from 127.0.0.1 whose request is sent in two halves apart
    seconds apart, after the operator's pause, and read after it again:
    (status or the error that ended it, seconds without the pauses)."""
    request = login_request(token)
    half = len(request) // 2
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20, source_address=("127.0.0.1", 0)) as s:
            time.sleep(PAUSE_SECONDS)
            s.sendall(request[:half])
            time.sleep(apart)
            s.sendall(request[half:])
            time.sleep(PAUSE_SECONDS)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        got = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else "closed"
    except OSError as e:
        got = type(e).__name__
    return got, round(time.monotonic() - started - 2 * PAUSE_SECONDS - apart, 3)


def under_attack(console, mode, rate=None, during=None):
    """The attack for ATTACK_SECONDS with the operator working: the
    operator's calls are checked against the bound, the memory against its
    bounds; returns the attack's counts. during(started) runs meanwhile on a
    thread of its own."""
    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    bound = OperatorBound(binary_path(), port, token, bearer, ANSWERED_WITHIN)
    args = [sys.executable, ATTACKERS, port, mode] + ([rate] if rate else [])
    extra = None
    with Memory(console.run.proc.pid) as memory:
        with Running(args, "attack") as attack, SteadyOperator(port, bearer) as operator:
            if during:
                extra = threading.Thread(target=during, args=(operator.began,))
                extra.start()
            time.sleep(max(0.0, operator.began + ATTACK_SECONDS - time.monotonic()))
            if extra:
                extra.join(60)
    memory.settle()
    print(mode, rate or "", bound, f"operator: {len(operator.calls)} calls, slowest {operator.slowest()}s;",
          memory, "attack:", attack.seen)
    print("operator calls", operator.calls)
    operator.check(bound)
    memory.check()
    return attack.seen, bound


def test_slow_readers_leave_the_operator_room(console):
    """256 connections from eight addresses, each with a 1-KiB receive
    buffer, pipelining four requests for the page's script and taking 1 KiB
    of the replies every 0.3 s."""
    seen, _ = under_attack(console, "slow-readers")
    assert seen.get("pace", 0) >= PACE_SHARE, ("the readers fell behind their pace", seen)


def test_silent_connections_from_the_operators_address(console):
    """300 connections from 127.0.0.1 that send nothing, each opened again
    when the server closes it."""
    seen, _ = under_attack(console, "silent")
    assert seen.get("held at ready", 0) == 300, ("the attack never held its 300 connections", seen)


def test_short_lived_silent_connections_and_a_login_in_halves(console):
    """A new silent connection from 127.0.0.1 every 5 ms, each closed by its
    client after 1 s; meanwhile the operator's login is sent in two halves
    2 s apart, three times, besides its normal calls, and succeeds."""
    port, token = console.port, console.admin_token
    logins = []

    def log_in(began):
        for at in (2.0, 12.0, 22.0):
            time.sleep(max(0.0, began + at - time.monotonic()))
            logins.append(split_login(port, token))
            print("login in halves", logins[-1])

    seen, bound = under_attack(console, "brief-silent", during=log_in)
    assert len(logins) == 3, logins
    for got, took in logins:
        assert got == 200 and took < bound.seconds, (logins, str(bound))
    assert seen.get("rate", 0) >= PACE_SHARE * 200, ("the attack fell behind 200 connections a second", seen)


@pytest.mark.parametrize("rate", [500, 2000])
def test_new_connections_from_a_hundred_addresses(console, rate):
    """New silent connections from 127.0.0.2 to 127.0.0.101 at rate a
    second, each kept until the server closes it."""
    seen, _ = under_attack(console, "wide-new", rate)
    assert seen.get("rate", 0) >= PACE_SHARE * rate, (f"the attack fell behind {rate} connections a second", seen)
