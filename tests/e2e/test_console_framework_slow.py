"""A framework that answers only after 12 s: a console request has 20 s for
its calls to the framework, so the accounts, the group records, a module
page scoped to a bot and group and a settings save, asked at once, all get
their answers. Before, each failed with 503 "context deadline exceeded" at
5 s.

Six operators ask for the accounts at once while the framework answers each
call after 6 s: four take the places at the framework, two wait for a place
and get it when the first answers come, so all six get 200. Before, the two
were answered 503 "框架繁忙：等待框架应答的请求过多，请稍后重试" after 1 s."""

import threading
import time

from conftest import ConsoleApi, start_program
from fake_framework import Delayed, Plan, accounts_and_groups

TOKEN = "e2e-framework-slow-token"
BOT = "10001"
GROUP = "20002"
SLOW = 12.0


def slow_console(program, workdir, make_fake, delay):
    """The program on a fake framework that lists its accounts delay seconds
    after it is asked (once started): (fake, api)."""
    answers = accounts_and_groups({BOT: [(GROUP, "测试群", 12)]})
    plan = Plan(actions=answers)
    fake = make_fake([plan])
    run = start_program(program, workdir, fake, TOKEN, console=True)
    api = ConsoleApi(run.port, workdir)
    bot_list = answers["get_bot_list"]
    plan.actions = {**answers, "get_bot_list": lambda frame: Delayed(bot_list(frame), delay)}
    return fake, api


def test_calls_to_a_slow_framework_get_their_answers(program, workdir, make_fake):
    # The framework lists its accounts 12 s after it is asked. Each request
    # lists them once (and its groups at once), so it needs 12 s of its 20.
    fake, api = slow_console(program, workdir, make_fake, SLOW)
    calls = {
        "accounts": ("GET", "/api/admin/accounts", None),
        "group records": ("GET", f"/api/admin/group-authorizations?self_id={BOT}", None),
        "module page": ("GET", f"/api/admin/modules/anti-spam?self_id={BOT}&group_id={GROUP}", None),
        "settings save": ("PUT", f"/api/admin/modules/anti-spam/settings?self_id={BOT}&group_id=__global__",
                          {"window_seconds": 7}),
    }
    got = {}

    def ask(name, method, path, body):
        started = time.monotonic()
        status, reply = api.call(method, path, body)
        got[name] = (status, reply, round(time.monotonic() - started, 2))

    threads = [threading.Thread(target=ask, args=(name, *c)) for name, c in calls.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    print({name: (status, took) for name, (status, _, took) in got.items()})
    for name, (status, reply, took) in got.items():
        assert status == 200, (name, reply, took)
        assert took >= SLOW, (name, took)
    assert got["accounts"][1]["data"]["total"] == 1
    assert [i["values"]["group_id"] for i in got["group records"][1]["data"]["items"]] == [GROUP]
    assert got["module page"][1]["data"]["feature_context"]["selected_group_id"] == GROUP
    assert got["settings save"][1]["data"] is True
    # The four waited on the framework at once.
    assert fake.connections[-1].peak_pending["get_bot_list"] >= len(calls)


BURST = 6
PLACES = 4
EACH = 6.0
DEADLINE = 20.0


def test_a_burst_beyond_the_places_waits_for_them(program, workdir, make_fake):
    _, api = slow_console(program, workdir, make_fake, EACH)
    got = []
    lock = threading.Lock()

    def ask():
        started = time.monotonic()
        status, reply = api.call("GET", "/api/admin/accounts")
        with lock:
            got.append((status, reply.get("message"), round(time.monotonic() - started, 2)))

    threads = [threading.Thread(target=ask) for _ in range(BURST)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    print(got)
    assert [(status, message) for status, message, _ in got] == [(200, "ok")] * BURST, got
    took = sorted(t for _, _, t in got)
    # Four took the places at once; the two beyond them waited for a place
    # and then for their own answer, within the deadline counted from when
    # they came.
    assert all(EACH <= t < 2 * EACH for t in took[:PLACES]), took
    assert all(t >= 2 * EACH for t in took[PLACES:]), took
    assert all(t < DEADLINE for t in took), took
