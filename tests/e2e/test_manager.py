"""The plugin manager in the running program: bot synchronisation after each
authentication, and the filters that keep foreign, repeated and unmanaged
events away from the handler chains (visible as the debug line of an event
that entered a chain)."""

import re
import signal
import time

from conftest import eventually, start_program, write_managed_groups
from fake_framework import FakeFramework, Plan

TOKEN = "e2e-manager-token"
CHAIN = r"msg=事件进入处理链 .*message_id=(\S+)"


def start(program, workdir, fake, **sections):
    return start_program(program, workdir, fake, TOKEN, **sections)


def shard(key):
    """The program's event queue of a "self/group" key (FNV-1a, 8 queues)."""
    h = 2166136261
    for c in key.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h % 8


def handled_before(fake, run, self_id, group):
    """Waits until the events of (self_id, group) pushed so far are handled:
    a private message to bot 10001 that lands in the same queue follows
    them, and each queue is worked off in order."""
    user = next(u for u in range(40000, 10**7) if shard(f"10001//{u}/{u}") == shard(f"{self_id}/{group}"))
    msg_id = f"probe-{self_id}-{group}"
    fake.push({"post_type": "message", "message_type": "private", "self_id": 10001, "message_id": msg_id,
               "user_id": user, "sender": {"user_id": user}, "message": "probe"})
    run.wait_for_line(rf"msg=事件进入处理链 .*message_id={msg_id}\b")


def message(msg_id, self_id=10001, group=20002, user=30003):
    return {"post_type": "message", "message_type": "group", "self_id": self_id, "group_id": group,
            "message_id": msg_id, "user_id": user, "message": f"hello {msg_id}"}


def test_bots_are_synchronised_at_once_and_five_seconds_later(program, workdir):
    stamps = []

    def bot_list(_frame):
        stamps.append(time.monotonic())
        return {"ok": True, "data": [{"self_id": 10001, "nickname": "甲", "status": "1"}]}

    fake = FakeFramework([Plan(actions={"get_bot_list": bot_list})])
    try:
        run = start(program, workdir, fake, log_level="info")
        conn = fake.connections[0]
        eventually(lambda: len(stamps) >= 1, what="the first bot list")
        eventually(lambda: len(stamps) >= 2, what="the second bot list")
        gap = stamps[1] - stamps[0]
        assert 4.5 <= gap <= 6.5, gap
        assert [a["action"] for a in conn.of_type("action")].count("get_bot_list") == 2
        run.signal(signal.SIGTERM)
        assert run.wait() == 0
        assert "同步机器人失败" not in run.stdout
    finally:
        fake.stop()


def test_foreign_repeated_and_unmanaged_events_reach_no_handler(program, workdir):
    fake = FakeFramework([Plan()])
    try:
        # Only groups the bot manages reach the chains.
        write_managed_groups(workdir, 10001, [20002, 29999])
        run = start(program, workdir, fake, log_level="debug", bot_uins=["10001"], enabled_groups=["20002"])
        fake.push(message("foreign", self_id=10009))
        fake.push(message("m1"))
        fake.push(message("m1"))  # the framework delivers it twice
        fake.push(message("elsewhere", group=29999))
        fake.push({"post_type": "notice", "notice_type": "group_increase", "self_id": 10001, "group_id": 29999,
                   "user_id": 30004, "message_id": "join-elsewhere"})
        fake.push({"post_type": "bot_offline", "self_id": 10001, "message_id": "off-1"})
        fake.push(message("m2"))
        run.wait_for_line(r"msg=事件进入处理链 .*message_id=m2\b")
        warn = run.wait_for_line(r"msg=机器人离线")
        assert "level=WARN" in warn and "self_id=10001" in warn
        # The foreign and the unmanaged events wait in other queues.
        handled_before(fake, run, 10009, 20002)
        handled_before(fake, run, 10001, 29999)
        assert [i for i in re.findall(CHAIN, run.stdout) if not i.startswith("probe-")] == ["m1", "m2"]
        run.signal(signal.SIGTERM)
        assert run.wait() == 0
        assert "插件运行异常" not in run.stdout
    finally:
        fake.stop()
