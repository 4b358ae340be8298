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
import time
from pathlib import Path

import pytest

from console_attackers import PAUSE_SECONDS, attack_console, under_attack
from console_flood import login_request

pytestmark = pytest.mark.timed

ATTACKERS = Path(__file__).resolve().parent / "console_attackers.py"
ATTACK_SECONDS = 30.0
# Each call is answered in well under a second on an idle machine. The
# bound is measured in the run and asserted against a build without
# sanitizers only (OperatorBound).
ANSWERED_WITHIN = 3.0
# The program's resident memory within AFTER_SECONDS of the attack's end,
# over its value when the attack starts (Memory).
AFTER_MB = 40
# The attacker's pace must reach this share of what it claims.
PACE_SHARE = 0.9


@pytest.fixture
def console(program, workdir):
    return attack_console(program, workdir)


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


def attack(console, mode, rate=None, during=None):
    """The attack of console_attackers.py for ATTACK_SECONDS with the
    operator working, checked (under_attack); returns its counts and the
    operator's bound."""
    args = [sys.executable, ATTACKERS, console.port, mode] + ([rate] if rate else [])
    return under_attack(console, args, ATTACK_SECONDS, AFTER_MB, ANSWERED_WITHIN, during=during)


def test_slow_readers_leave_the_operator_room(console):
    """256 connections from eight addresses, each with a 1-KiB receive
    buffer, pipelining four requests for the page's script and taking 1 KiB
    of the replies every 0.3 s."""
    seen, _ = attack(console, "slow-readers")
    assert seen.get("pace", 0) >= PACE_SHARE, ("the readers fell behind their pace", seen)


def test_silent_connections_from_the_operators_address(console):
    """300 connections from 127.0.0.1 that send nothing, each opened again
    when the server closes it."""
    seen, _ = attack(console, "silent")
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

    seen, bound = attack(console, "brief-silent", during=log_in)
    assert len(logins) == 3, logins
    for got, took in logins:
        assert got == 200 and bound.met(took), (logins, str(bound))
    assert seen.get("rate", 0) >= PACE_SHARE * 200, ("the attack fell behind 200 connections a second", seen)


@pytest.mark.parametrize("rate", [500, 2000])
def test_new_connections_from_a_hundred_addresses(console, rate):
    """New silent connections from 127.0.0.2 to 127.0.0.101 at rate a
    second, each kept until the server closes it."""
    seen, _ = attack(console, "wide-new", rate)
    assert seen.get("rate", 0) >= PACE_SHARE * rate, (f"the attack fell behind {rate} connections a second", seen)
