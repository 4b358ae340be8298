"""Every attack of the console's attack files, each on a few hundred
connections at most, for a few seconds, while the operator works: what
every connection rule of the console carries out under the sanitizers,
which cannot afford the full attacks (those run against the release build).
In two groups, each with fewer connections in all than the console's
places, so that each attack meets the rules of its own connections rather
than the order at the total: the attacks of test_console_pressure.py
(tools/console_attack) at once, then those of test_console_policy.py
(console_attackers.py) and of test_console_attacks.py at once, each mode
in a process of its own. Every call of the operator is answered 200 (soon,
where its bound is asserted; before its client's time-out in any build),
none is closed, every attack ran (its counts), and the program's memory
stays within the attacks' bounds."""

import sys
import time
from pathlib import Path

import pytest

from conftest import binary_path
from console_attackers import attack_console, under_attack
from console_flood import bearer_of, operator_calls, sanitized
from test_console_attacks import finish, half_sent_login
from test_console_policy import split_login
from test_console_pressure import (AFTER_MB, ANSWERED_WITHIN, PACE_SHARE, SANITIZER_AFTER_MB, attack, check_count,
                                  check_rate)

pytestmark = pytest.mark.timed

SECONDS = 10.0
NEW_REQUESTS_RATE = 50
# The new requests answered, as a share of those asked for in SECONDS: the
# release build answered all, the sanitizer build beside four busy loops on
# its two cores 560 to 620 of 500 (its attack then runs longer than SECONDS).
NEW_ANSWERED_SHARE = 0.5
# tools/console_attack's modes: mode, its count and its further argument.
MIX = [
    ("idle-keepers", 512),
    ("new-requests", NEW_REQUESTS_RATE),
    ("readers", 256, 18),
    ("fields", 64),
    ("partial", 256),
    ("holders", 64),
    ("churn", 256),
    ("clips", 256),
]
HERE = Path(__file__).resolve().parent
# console_attackers.py's modes (their counts are its own: 256 slow readers,
# 300 silent connections, 200 brief ones a second) and test_console_attacks.py's
# (264 unread, 256 chains, bursts of 40, 48 renewed).
WIDE_RATE = 100
POLICY = [("slow-readers",), ("silent",), ("brief-silent",), ("wide-new", WIDE_RATE)]
LOCKOUT = ["unread", "chains", "burst", "renew"]


@pytest.fixture
def console(program, workdir):
    return attack_console(program, workdir)


def test_the_pressure_attacks_at_once(console):
    modes = [str(a) for m in MIX for a in m]
    seen = attack(console, *modes, seconds=SECONDS, unpaused=True)
    for mode, count, *_ in MIX:
        if mode != "new-requests":
            check_count(seen, mode, count)
    # The new connections came at their rate, and a share of those asked for
    # in the attack's seconds were answered.
    check_rate(seen, NEW_REQUESTS_RATE)
    assert seen["new-requests"].get("200", 0) >= NEW_ANSWERED_SHARE * NEW_REQUESTS_RATE * SECONDS, \
        ("the new requests were not answered", seen)


def test_the_policy_and_lockout_attacks_at_once(console):
    """Besides the operator's calls, as in those files: its login sent in two
    halves 2 s apart, and a login half sent while 2 s pass and the login, a
    bearer call and an admin-header call are made meanwhile."""
    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    calls = {}

    def logins(began):
        time.sleep(max(0.0, began + 1.0 - time.monotonic()))
        calls["login in halves"] = split_login(port, token)
        sock, rest = half_sent_login(port, token)
        time.sleep(2.0)
        calls.update(operator_calls(port, token, bearer))
        answer, took = finish(sock, rest)
        calls["half-sent login"] = (int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else answer[:40],
                                    took)

    commands = [[sys.executable, HERE / "console_attackers.py", port, *mode] for mode in POLICY]
    commands += [[sys.executable, HERE / "test_console_attacks.py", port, mode] for mode in LOCKOUT]
    after_mb = SANITIZER_AFTER_MB if sanitized(binary_path()) else AFTER_MB
    seen, bound = under_attack(console, commands, SECONDS, after_mb, ANSWERED_WITHIN, unpaused=True, during=logins)
    print("the operator's further calls", calls)
    assert len(calls) == 5 and all(got == 200 and bound.met(took) for got, took in calls.values()), \
        (calls, str(bound))
    by_mode = dict(zip([m[0] for m in POLICY] + LOCKOUT, seen))
    readers = by_mode["slow-readers"]
    assert readers.get("opened", 0) >= 256 and readers.get("bytes", 0) > 0, ("the slow readers did not read", by_mode)
    assert by_mode["silent"].get("held at ready", 0) == 300, ("the 300 silent connections were never held", by_mode)
    assert by_mode["brief-silent"].get("rate", 0) >= PACE_SHARE * 200, ("brief-silent fell behind 200 a second",
                                                                       by_mode)
    assert by_mode["wide-new"].get("rate", 0) >= PACE_SHARE * WIDE_RATE, (f"wide-new fell behind {WIDE_RATE} a second",
                                                                        by_mode)
    # A reply's time is its own, whoever reads it: none of them is closed.
    unread = by_mode["unread"]
    assert unread.get("opened", 0) >= 264 and unread.get("closed", 0) == 0, ("unread", by_mode)
    assert by_mode["chains"].get("replies", 0) > 256, ("the chains were not served", by_mode)
    assert by_mode["burst"].get("opened", 0) >= 2 * 40, ("fewer than two bursts", by_mode)
    assert by_mode["renew"].get("opened", 0) >= 2 * 48, ("the silent connections were not renewed", by_mode)
