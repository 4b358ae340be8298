"""One call to the framework runs out its deadline; the framework then
answers again, each call after a quarter of a second, and the page asks for
the accounts six times at once: two more than the places at the framework,
so two wait for a place and all six get their answers. Before, one time-out
left the console refusing every burst beyond the places at once until a call
was answered in time: 2 of the 6 were answered 503 within 0.01 s."""

import threading

from conftest import ConsoleApi, start_program
from fake_framework import Delayed, Plan, accounts_and_groups

TOKEN = "e2e-framework-burst-token"
BURST = 6


def test_a_burst_after_a_time_out_is_answered_whole(program, workdir, make_fake):
    answers = accounts_and_groups({"10001": [("20002", "群甲", 3)]})
    plan = Plan(actions=answers)
    fake = make_fake([plan])
    run = start_program(program, workdir, fake, TOKEN, console=True)
    api = ConsoleApi(run.port, workdir)

    # The bot list is not answered any more, until the console's call has
    # run out its deadline; then it comes a moment late.
    bot_list = answers["get_bot_list"]
    plan.actions = {**answers, "get_bot_list": lambda frame: None}
    status, reply = api.call("GET", "/api/admin/accounts")
    assert status == 503 and "deadline" in reply["message"], reply
    plan.actions = {**answers, "get_bot_list": lambda frame: Delayed(bot_list(frame), 0.25)}

    got = []
    lock = threading.Lock()

    def ask():
        status, reply = api.call("GET", "/api/admin/accounts")
        with lock:
            got.append((status, reply.get("message")))

    threads = [threading.Thread(target=ask) for _ in range(BURST)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert got == [(200, "ok")] * BURST, got
