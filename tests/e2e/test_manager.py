"""The plugin manager in the running program: bot synchronisation after each
authentication, and the filters that keep foreign, repeated and unmanaged
events away from the handler chains (visible as the debug line of an event
that entered a chain)."""

import json
import re
import signal
import time

from conftest import eventually, group_message, start_program, write_managed_groups
from fake_framework import Plan

TOKEN = "e2e-manager-token"
CHAIN = r"msg=事件进入处理链 .*message_id=(\S+)"


# A queue's worker takes the events of one bot's group one at a time, and
# the queue holds this many ordinary events behind the one being handled.
QUEUE = 128
DROPPED = r"msg=\"?事件队列已满，丢弃一条 SDK 事件\"? .*post_type=(\S+)"


def drops(run, post_type):
    return [t for t in re.findall(DROPPED, run.stdout) if t == post_type]


def queue_mates(program, workdir, make_fake, candidate_lists):
    """For each list of (self_id, group) pairs, the first whose events share
    the event queue of bot 10001's group 20002, found by watching that queue
    overflow (no copy of how the program picks a queue): its worker waits
    for the framework's answer to a command, its queue fills up, and a
    candidate that is dropped then went to the same queue (the first drop of
    a group has its warning at once). A notice after each candidate is
    logged as it is read, once the candidate's fate is known."""
    held = []

    def hold(frame):
        held.append(frame)
        return None  # unanswered until the search is over

    directory = workdir / "queue-search"
    directory.mkdir()
    write_managed_groups(directory, 10001, [20002])
    fake = make_fake([Plan(actions={"send_group_msg": hold})])
    run = start_program(program, directory, fake, TOKEN, log_level="info", bot_uins=["10001"],
                        enabled_groups=["20002"])
    conn = fake.connections[0]
    # A member's mute is refused with a message.
    fake.push(group_message(10001, 20002, "hold", [{"type": "text", "data": {"text": "禁言 "}},
                                                     {"type": "at", "data": {"qq": 30004}}], 30003))
    eventually(lambda: held, what="the answer the queue's worker waits for")
    for i in range(QUEUE):
        fake.push(message(f"fill-{i}"))
    marker = {"post_type": "request", "request_type": "group", "sub_type": "add", "self_id": 10001,
              "group_id": 20002, "user_id": 40000, "flag": "marker"}
    fake.push(marker)
    eventually(lambda: drops(run, "request"), what="the full queue")
    found = []
    n = 0
    for candidates in candidate_lists:
        for self_id, group in candidates:
            messages = len(drops(run, "group_message"))
            fake.push(message(f"candidate-{self_id}-{group}", self_id=self_id, group=group))
            n += 1
            fake.push({"post_type": "notice", "notice_type": "group_x", "self_id": 10001, "group_id": 20002,
                       "user_id": 50000 + n})
            run.wait_for_line(rf"msg=收到群通知事件 .*user_id={50000 + n}\b")
            if len(drops(run, "group_message")) > messages:
                found.append((self_id, group))
                break
        else:
            raise AssertionError(f"none of {candidates} shares the queue of 10001's group 20002")
    fake.send(json.dumps({"type": "action_result", "id": held[0]["id"], "ok": True,
                          "data": {"message_id": 1}}), conn)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    return found


def message(msg_id, self_id=10001, group=20002, user=30003):
    return {"post_type": "message", "message_type": "group", "self_id": self_id, "group_id": group,
            "message_id": msg_id, "user_id": user, "message": f"hello {msg_id}"}


def test_bots_are_synchronised_at_once_and_five_seconds_later(program, workdir, make_fake):
    stamps = []

    def bot_list(_frame):
        stamps.append(time.monotonic())
        return {"ok": True, "data": [{"self_id": 10001, "nickname": "甲", "status": "1"}]}

    fake = make_fake([Plan(actions={"get_bot_list": bot_list})])
    run = start_program(program, workdir, fake, TOKEN, log_level="info")
    conn = fake.connections[0]
    eventually(lambda: len(stamps) >= 1, what="the first bot list")
    eventually(lambda: len(stamps) >= 2, what="the second bot list")
    gap = stamps[1] - stamps[0]
    assert 4.5 <= gap <= 6.5, gap
    assert [a["action"] for a in conn.of_type("action")].count("get_bot_list") == 2
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert "同步机器人失败" not in run.stdout


def test_foreign_repeated_and_unmanaged_events_reach_no_handler(program, workdir, make_fake):
    # A foreign bot in the group and an unmanaged group of the bot whose
    # events go to the queue of 20002: once the last event of 20002 is
    # handled, the earlier ones of that queue are too.
    (foreign, _), (_, elsewhere) = queue_mates(program, workdir, make_fake, [
        [(bot, 20002) for bot in range(10002, 10202)],
        [(10001, group) for group in range(29900, 30100) if group != 20002],
    ])
    fake = make_fake([Plan()])
    # Only groups the bot manages reach the chains.
    write_managed_groups(workdir, 10001, [20002, elsewhere])
    run = start_program(program, workdir, fake, TOKEN, log_level="debug", bot_uins=["10001"],
                        enabled_groups=["20002"])
    fake.push(message("foreign", self_id=foreign))
    fake.push(message("m1"))
    fake.push(message("m1"))  # the framework delivers it twice
    fake.push(message("elsewhere", group=elsewhere))
    fake.push({"post_type": "notice", "notice_type": "group_increase", "self_id": 10001, "group_id": elsewhere,
               "user_id": 30004, "message_id": "join-elsewhere"})
    fake.push({"post_type": "bot_offline", "self_id": 10001, "message_id": "off-1"})
    fake.push(message("m2"))
    run.wait_for_line(r"msg=事件进入处理链 .*message_id=m2\b")
    warn = run.wait_for_line(r"msg=机器人离线")
    assert "level=WARN" in warn and "self_id=10001" in warn
    assert re.findall(CHAIN, run.stdout) == ["m1", "m2"]
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert "插件运行异常" not in run.stdout
