"""The member poller over 300 groups whose member lists the framework
answers after 20 ms: one list request in flight at a time, at most 50 a
second, and a command answered during the round without waiting for it."""

import threading
import time

from conftest import eventually, group_message, managed_record, row, start_managed, write_data
from fake_framework import Delayed, Plan
from test_commands import BOT, GROUP, MEMBER, OWNER, TOKEN, actions, texts

POLLED = [40001 + i for i in range(299)] + [GROUP]
DELAY = 0.02


def write_groups(workdir):
    write_data(workdir, {"group-authorizations": [row(i + 1, "group-authorizations", managed_record(g, BOT, OWNER))
                                                  for i, g in enumerate(POLLED)]})


def test_poll_round_is_paced_and_does_not_hold_up_replies(program, workdir, make_fake):
    write_groups(workdir)
    lock = threading.Lock()
    arrivals = []  # (monotonic time, group) of the poller's requests

    def member_list(frame):
        group = int(frame["params"]["group_id"])
        members = [{"user_id": OWNER, "role": "owner"}, {"user_id": MEMBER, "role": "member"},
                   {"user_id": group * 10, "role": "member"}]
        answer = {"ok": True, "data": members}
        if group == GROUP:
            return answer  # commands read this group's list too: answered at once
        with lock:
            arrivals.append((time.monotonic(), group))
        return Delayed(answer, DELAY)

    fake = make_fake([Plan(actions={
        "get_bot_list": {"ok": True, "data": [{"self_id": BOT, "nickname": "bot", "status": "1"}]},
        "get_group_list": {"ok": True, "data": [{"group_id": g, "group_name": "群", "member_count": 3}
                                                for g in POLLED]},
        "get_group_member_list": member_list,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    eventually(lambda: len(arrivals) >= 60, what="a round under way")

    # A command during the round is answered without waiting for it: while
    # it is handled the round goes on at its own pace, whatever the
    # machine's, and asks for fewer lists than a second of it holds (50).
    sends = lambda: actions(conn, "send_group_msg")
    before = len(sends())
    with lock:
        at_push = len(arrivals)
    fake.push(group_message(BOT, GROUP, "m-1", "ping 127.0.0.1", MEMBER))
    eventually(lambda: len(sends()) > before, timeout=30, what="the reply")
    with lock:
        during = len(arrivals)
    assert texts(sends()[before]) == "格式：ping+域名、IP 或网址"
    assert during < len(POLLED) - 1, "the round was over before the reply"
    assert during - at_push < 50, f"the reply waited for {during - at_push} of the round's list requests"

    eventually(lambda: len(arrivals) >= len(POLLED) - 1, timeout=30, what="the whole round")
    with lock:
        first_round = arrivals[:len(POLLED) - 1]
    assert sorted(g for _, g in first_round) == POLLED[:-1]  # every group once
    assert conn.peak_pending["get_group_member_list"] == 1
    times = [t for t, _ in first_round]
    span = times[-1] - times[0]
    rate = (len(times) - 1) / span
    assert rate <= 50, f"{rate:.1f} requests/s"
    # Spaced by the answer and the 20 ms pacing (a little arrival jitter allowed).
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) >= DELAY * 0.75, f"two requests {min(gaps) * 1000:.1f} ms apart"
