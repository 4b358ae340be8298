"""A framework that stays connected but answers no action any more, while a
logged-in page asks the console for the framework's accounts and groups, 16
calls at once: those calls take only their share of the console's handler
threads (the ones beyond the places wait in line without a thread), and the
operator's login, a bearer call, an admin-header call, the health probe and
the page are answered as before throughout, also to clients that pause
before they send or before they read. Every one of the 16, those that took
a place and those that waited for one, is answered 503 as a call out of
time at its deadline of 20 s, none sooner. Before, the waiting calls held
every handler thread (a fresh login took 19 s and a read 40 s), the calls
ended after 5 s, and later those beyond the places were refused as busy
after a second."""

import collections
import http.client
import json
import threading
import time

import pytest

from conftest import Restartable, binary_path
from console_flood import OperatorBound, PausingOperator, bearer_of, operator_calls
from fake_framework import Plan, accounts_and_groups

pytestmark = pytest.mark.timed

ANSWERED_WITHIN = 3.0
BUSY = "框架繁忙：等待框架应答的请求过多，请稍后重试"
PAGE_CALLS = 16
# The operator's rounds spread over the wait, which ends at the deadline.
ATTACK_SECONDS = 16.0
ROUNDS = 4
DEADLINE = 20.0
FRAMEWORK_ROUTES = [
    "/api/admin/accounts",
    "/api/admin/group-authorizations?self_id=10001",
    "/api/admin/plugin-home",
    "/api/admin/modules/advertising?self_id=10001&group_id=20002",
]


def get(port, path, headers=None):
    """One GET on a connection of its own: (status or the error that ended
    it, the answer's message or "", seconds)."""
    started = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        status = r.status
        try:
            message = json.loads(data).get("message", "")
        except ValueError:
            message = ""
    except (OSError, http.client.HTTPException) as e:
        status, message = type(e).__name__, ""
    return status, message, round(time.monotonic() - started, 3)


class Page:
    """PAGE_CALLS framework-backed calls at once with the bearer token, each
    asked again 0.1 s after its answer while the attack lasts (ATTACK_SECONDS
    from the first, and the block): every answer as (status, message,
    seconds). A call answered at its deadline is not asked again, however
    long the operator's rounds keep the block open on a slow machine."""

    def __init__(self, port, bearer):
        self.port, self.bearer = port, bearer
        self.answers = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.poll, args=(FRAMEWORK_ROUTES[i % len(FRAMEWORK_ROUTES)],))
                        for i in range(PAGE_CALLS)]

    def poll(self, path):
        while not self.done.is_set() and time.monotonic() - self.started < ATTACK_SECONDS:
            answer = get(self.port, path, {"Authorization": "Bearer " + self.bearer})
            with self.lock:
                self.answers.append(answer)
            self.done.wait(0.1)

    def __enter__(self):
        self.started = time.monotonic()
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        # The calls wait for their deadline.
        for t in self.threads:
            t.join(90)
        self.lasted = time.monotonic() - self.started
        return False


def operator_round(port, token, bearer):
    """The operator's calls, the health probe and the page, each timed."""
    got = operator_calls(port, token, bearer)
    for name, path in (("health", "/api/health"), ("page", "/")):
        status, _, took = get(port, path)
        got[name] = (status, took)
    return got


def test_a_hung_framework_leaves_the_operator_the_console(program, workdir, make_fake):
    answers = accounts_and_groups({"10001": [("20002", "群甲", 3)]})
    plan = Plan(actions=answers)
    fake = make_fake([plan])
    console = Restartable(program, workdir, fake).start()
    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    bound = OperatorBound(binary_path(), port, token, bearer, ANSWERED_WITHIN)

    # The framework still answers: the page's calls reach it.
    status, _, _ = get(port, "/api/admin/accounts", {"Authorization": "Bearer " + bearer})
    assert status == 200

    # From now on it takes every action and answers none; pings still get
    # their pong, so the connection stays up.
    plan.actions, plan.default_action = {}, None
    got = []
    # Meanwhile an operator whose clients pause before they send and before
    # they read is neither closed nor held.
    with Page(port, bearer) as page, PausingOperator(port, bearer) as pausing:
        for n in range(ROUNDS):
            # The rounds spread over the attack, the first while the page's
            # first calls wait.
            time.sleep(max(0.0, page.started + 1.0 + n * (ATTACK_SECONDS - 2) / ROUNDS - time.monotonic()))
            got.append(operator_round(port, token, bearer))
        time.sleep(max(0.0, page.started + ATTACK_SECONDS - time.monotonic()))
    busy = [a for a in page.answers if a[1] == BUSY]
    others = collections.Counter(f"{a[0]} {a[1]}" for a in page.answers)
    print(bound, got, f"page: {len(page.answers)} answers in {page.lasted:.1f}s, {len(busy)} busy, "
          f"{dict(others)}")
    bound.check(got)
    print("pausing operator", pausing.calls)
    pausing.check(bound)
    # No call was refused as busy: each waited for its deadline, those in
    # line as those that held a place, and was answered as out of time. A
    # waiter that came a moment after the first four gets their place for
    # what remains of its deadline; its call then runs out too, or the SDK's
    # breaker, open after the four ran out, refuses it at once.
    assert not busy, page.answers
    assert len(page.answers) == PAGE_CALLS, page.answers
    assert all(a[0] == 503 and ("deadline" in a[1] or "熔断" in a[1]) for a in page.answers), page.answers
    assert sum("deadline" in a[1] for a in page.answers) >= 4, page.answers
    # Each ran out at the program's own deadline: a bound that holds in
    # every build, the operator's bound (bound.seconds) its margin.
    assert all(DEADLINE - 0.5 <= a[2] < DEADLINE + bound.seconds for a in page.answers), page.answers
    # The framework hung without going away.
    assert not fake.connections[-1].closed
