"""Floods against the console while the operator works: wrong logins from
many addresses (every 127.0.0.0/8 address is this machine), slow or silent
connections from the operator's own address, and busy kept-alive connections
that fill every place. The operator's login, a call with the bearer token and
one with the admin header (managed mode), sent together from 127.0.0.1, are
answered all the same, and soon."""

import json
import socket
import sys
import time
from pathlib import Path

import pytest

from conftest import Restartable, binary_path
from console_flood import OperatorBound, Running, bearer_of, operator_calls

pytestmark = pytest.mark.timed

# Each call is answered in well under a second on an idle machine; before,
# the floods below held them 10 s to a minute, or closed them unanswered.
# The bound is measured in the run and asserted against a build without
# sanitizers only (OperatorBound).
ANSWERED_WITHIN = 5.0
FLOOD = Path(__file__).resolve().parent / "console_flood.py"


@pytest.fixture
def console(program, workdir):
    c = Restartable(program, workdir).start()
    yield c


def Flooding(port, mode, count):
    """console_flood.py against the console, until the block ends."""
    return Running([sys.executable, FLOOD, port, mode, count], "flood")


@pytest.mark.parametrize("mode,count,rounds", [
    # 300 wrong logins from 300 addresses at once.
    ("logins-once", 300, 1),
    # 600 guessers, each sending one wrong login after another.
    ("logins", 600, 3),
    # 32 connections from the operator's address dripping a login body: its
    # whole share of connections.
    ("drip", 32, 3),
    # 48 connections from the operator's address that never send a byte,
    # each replaced every 2.5 s, so that none grows old.
    ("silent", 48, 5),
])
def test_the_operator_is_answered_under_a_flood(console, mode, count, rounds):
    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    bound = OperatorBound(binary_path(), port, token, bearer, ANSWERED_WITHIN)
    got = []
    with Flooding(port, mode, count) as flood:
        for _ in range(rounds):
            got.append(operator_calls(port, token, bearer))
            time.sleep(0.3)
    print(mode, bound, got, flood.seen)
    bound.check(got)
    if mode.startswith("logins"):
        # Guesses past the rate were refused at once. At the cap of
        # connections, one that had not sent its guess yet may have been
        # closed for a newer one.
        assert set(flood.seen) <= {"401", "429", "closed"}, flood.seen
        assert flood.seen.get("429", 0) > flood.seen.get("401", 0), flood.seen


def test_busy_kept_alive_connections_leave_the_operator_room(console):
    """256 kept-alive connections, 32 from each of 127.0.0.1 to 127.0.0.8,
    each asking /api/health every 2 s, hold every place of the console (and
    all of the operator's address). None of them is ever idle for long:
    before, the server waited for one idle 3 s, and the operator's calls
    stayed unanswered for as long as the flood lasted."""
    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    bound = OperatorBound(binary_path(), port, token, bearer, ANSWERED_WITHIN)
    got = []
    with Flooding(port, "keepalive", 256) as flood:
        for _ in range(2):
            got.append(operator_calls(port, token, bearer))
            time.sleep(0.3)
    print(bound, got, flood.seen)
    bound.check(got)
    # The flood was served meanwhile: it held its places.
    assert flood.seen.get("200", 0) >= 256, flood.seen


def test_a_login_half_sent_keeps_its_place_among_silent_connections(console):
    """A login whose body is half sent when silent connections of its address
    (48, each replaced every 2.5 s) fill the address's share: the silent ones
    give their places first, and the login is answered once its body is
    whole. Before, the login had waited longest, so it was closed first."""
    port, token = console.port, console.admin_token
    bound = OperatorBound(binary_path(), port, token, bearer_of(port, token), ANSWERED_WITHIN)
    body = json.dumps({"username": "admin", "password": token}).encode()
    head = (b"POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    half = len(body) // 2
    with socket.create_connection(("127.0.0.1", port), timeout=20, source_address=("127.0.0.1", 0)) as login:
        login.sendall(head + body[:half])
        with Flooding(port, "silent", 48) as flood:
            # 48 silent connections for 32 places: some were closed already,
            # and more are while the new ones replace them.
            time.sleep(1.0)
            started = time.monotonic()
            try:
                login.sendall(body[half:])
                answer = b""
                while chunk := login.recv(65536):
                    answer += chunk
            except OSError as e:
                answer = type(e).__name__.encode()
            took = time.monotonic() - started
    print(answer[:200], round(took, 3), bound, flood.seen)
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    assert bound.met(took), (took, str(bound))
