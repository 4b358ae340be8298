"""Every attack of test_console_pressure.py at once, each on a few hundred
connections, for a few seconds, while the operator works: what every
connection rule of the console carries out under the sanitizers, which
cannot afford the full attacks (those run against the release build). Every
call is answered 200, none is closed, and the program's memory stays within
the attacks' bounds."""

import pytest

from console_attackers import attack_console
from test_console_pressure import attack, check_count

pytestmark = pytest.mark.timed

SECONDS = 10.0
# Mode, its count and its further argument: fewer connections in all than
# the console's places, so that each attack meets the rules of its own
# connections rather than the order at the total.
MIX = [
    ("idle-keepers", 512),
    ("new-requests", 50),
    ("readers", 256, 18),
    ("fields", 64),
    ("partial", 256),
    ("holders", 64),
    ("churn", 256),
    ("clips", 256),
]


@pytest.fixture
def console(program, workdir):
    return attack_console(program, workdir)


def test_every_attack_at_once(console):
    modes = [str(a) for m in MIX for a in m]
    seen = attack(console, *modes, seconds=SECONDS, unpaused=True)
    for mode, count, *_ in MIX:
        if mode != "new-requests":
            check_count(seen, mode, count)
    assert seen["new-requests"].get("200", 0) > 0, ("no new request answered", seen)
