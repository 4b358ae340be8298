"""Timed tasks, announcements and remote commands in the running program:
加定时 writes its row and answers, 查看任务 / 删任务 / 清空任务 and the usage
texts, two bots keep separate tasks; 群发公告 reaches the managed groups in
ascending order and answers at the end; a remote command into an unmanaged
group is refused; under faketime a daily task due in the current minute is
sent exactly once across the ticks of that minute."""

import json
import shutil
import time

import pytest

from conftest import (actions, binary_path, eventually, group_message, row, settled_data, start_program, texts,
                      write_data)
from fake_framework import Plan

TOKEN = "e2e-tasks-token"
BOT, BOT2 = 10001, 10002
GROUP = 20002
ADMIN, OWNER, MEMBER = 32000, 31000, 33000


def record(group, bots=(BOT,), owner="", enabled=True):
    return {"group_id": str(group), "owner_qq": owner, "deputy_owner_qq": [], "initialized": True,
            "member_role_mapping_version": 2, "enabled": enabled,
            "account_group_settings": {str(b): {"enabled": True} for b in bots}}


def write_groups(workdir, records, settings=None, scheduled=()):
    # The records in the order they were made.
    items = {"group-authorizations": [{**row(i, "group-authorizations", values),
                                       "created_at": f"2026-01-01T00:00:{i:02d}Z"}
                                      for i, values in enumerate(records)]}
    if scheduled:
        items["scheduled"] = [row(i + 500, "scheduled", values) for i, values in enumerate(scheduled)]
    return write_data(workdir, items, settings)


def read_data(workdir):
    return json.loads(settled_data(workdir / "data" / "suite.json").decode("utf-8"))


def start(program, workdir, fake, env=None, **config):
    return start_program(program, workdir, fake, TOKEN, env={"TZ": "UTC", **(env or {})},
                         bot_uins=[str(BOT), str(BOT2)], **config)


def message(msg_id, text, user, role="member", self_id=BOT, group=GROUP):
    return group_message(self_id, group, msg_id, text, user, role)


def framework(make_fake, **extra):
    acts = {"send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
            "get_group_member_list": {"ok": True, "data": []}}
    acts.update(extra)
    return make_fake([Plan(actions=acts)])


class Chat:
    """Sends commands and waits for the next answer in the group."""

    def __init__(self, fake):
        self.fake = fake
        self.conn = fake.connections[0]
        self.n = 0

    def answers(self, group=GROUP):
        return [texts(a) for a in actions(self.conn, "send_group_msg") if a["params"]["group_id"] == group]

    def say(self, text, user=ADMIN, role="admin", self_id=BOT, group=GROUP, skip=lambda t: False):
        """The first new message in the group that skip does not pass over."""
        before = len(self.answers(group))
        self.n += 1
        self.fake.push(message(f"t-{self.n}", text, user, role, self_id, group))

        def found():
            return [t for t in self.answers(group)[before:] if not skip(t)]

        eventually(lambda: found(), what=f"the answer to {text[:40]}")
        return found()[0]


def test_task_commands(program, workdir, make_fake):
    write_groups(workdir, [record(GROUP, bots=(BOT, BOT2))])
    fake = framework(make_fake)
    start(program, workdir, fake)
    chat = Chat(fake)
    assert chat.say("加定时+8时16分#早上好") == "定时任务已添加"
    rows = [r for r in read_data(workdir)["items"]["scheduled"]]
    assert len(rows) == 1
    assert rows[0]["values"] == {"name": "08:16", "task_type": "scheduled", "schedule": "08:16",
                                 "content": "早上好", "groups": [str(GROUP)], "self_id": str(BOT),
                                 "enabled": True}
    task_id = rows[0]["id"]
    assert chat.say("加定时+25:00#x") == "时间必须在 00:00 到 23:59 之间"
    assert chat.say("加循环+14#x") == "格式：加循环+秒数#内容（秒数至少为 15）"
    assert chat.say("加循环+3600#记得多喝水") == "循环任务已添加"
    assert chat.say("设置全体禁言+23:30") == "已设置每日 23:30 执行全体禁言"

    listing = chat.say("查看任务")
    assert listing.startswith("任务列表：\n")
    assert f"{task_id} 08:16：早上好" in listing
    assert "3600：记得多喝水" in listing
    assert "全体禁言 23:30：开启全体禁言" in listing

    # The second bot in the same group keeps its own tasks.
    assert chat.say("加定时+8:16 晚上好", self_id=BOT2) == "定时任务已添加"
    assert "晚上好" not in chat.say("查看任务")
    assert chat.say("删任务+08:16") == "已删除 1 个任务"
    assert "晚上好" in chat.say("查看任务", self_id=BOT2)
    assert chat.say("清空任务") == "已清空 2 个任务"
    assert chat.say("查看任务") == "任务列表：暂无数据"
    assert chat.say("删任务+08:16", self_id=BOT2) == "已删除 1 个任务"
    assert read_data(workdir)["items"].get("scheduled", []) == []
    # An ordinary member may not add tasks.
    assert chat.say("加定时+8:16#x", user=MEMBER, role="member") != "定时任务已添加"


def test_group_announcement_broadcast(program, workdir, make_fake):
    groups = [(GROUP, "本群"), (30003, "三"), (1000, "一千"), (40004, "关了"), (50005, "无记录")]
    write_groups(workdir, [record(GROUP), record(30003), record(1000), record(40004, enabled=False),
                         record(60006)],  # 60006: the bot has left it
               settings={"plugin-home": {"profiles": {str(BOT): {"owner_qq": str(OWNER)}}}})
    fake = framework(make_fake, get_group_list={"ok": True, "data": [
        {"group_id": g, "group_name": n, "member_count": 3} for g, n in groups]})
    start(program, workdir, fake)
    chat = Chat(fake)
    announcement = lambda t: t.startswith("【群公告】")
    answer = chat.say("群发公告+明天停电【换行】请注意", user=OWNER, role="member", skip=announcement)
    # The answer comes after every group send.
    sends = [(a["params"]["group_id"], texts(a)) for a in actions(chat.conn, "send_group_msg")]
    announcements = [(g, t) for g, t in sends if t.startswith("【群公告】")]
    assert announcements == [(1000, "【群公告】\n明天停电\n请注意"), (GROUP, "【群公告】\n明天停电\n请注意"),
                             (30003, "【群公告】\n明天停电\n请注意")]
    assert sends[-1] == (GROUP, answer)
    assert answer == "群公告群发完成：成功 3，失败 0"
    assert chat.say("群发公告+" + "长" * 2001, user=OWNER) == "内容过长，最多 2000 个字符"
    assert chat.say("群发公告+" + "长" * 2000, user=OWNER, skip=announcement) == "群公告群发完成：成功 3，失败 0"


def test_remote_command_into_unmanaged_group(program, workdir, make_fake):
    write_groups(workdir, [record(GROUP), record(30003, enabled=False)])
    fake = framework(make_fake)
    start(program, workdir, fake, super_admins=[str(ADMIN)])
    chat = Chat(fake)
    assert chat.say("远程禁+30003 33000 10") == "目标群未开启群管"
    assert chat.say("远程说+70007 你好") == "目标群未开启群管"
    assert chat.say("远程说+abc 你好") == "目标群号无效"
    assert actions(chat.conn, "set_group_mute") == []
    assert all(a["params"]["group_id"] == GROUP for a in actions(chat.conn, "send_group_msg"))


@pytest.mark.skipif(shutil.which("faketime") is None, reason="faketime is not installed (scripts/setup.sh)")
def test_daily_task_runs_once_in_its_minute_under_faketime(program, workdir, monkeypatch, make_fake):
    # The program starts at 08:16:05 (UTC); its ticks come 15 s after the start
    # and every 15 s, so two or three ticks fall into 08:16, also when the
    # program takes seconds to start, and only the first sends.
    write_groups(workdir, [record(GROUP)], scheduled=[
        {"name": "08:16", "task_type": "scheduled", "schedule": "08:16", "content": "早上好",
         "groups": [str(GROUP)], "self_id": str(BOT), "enabled": True}])
    # The binary runs through faketime: a wrapper takes its place.
    wrapper = workdir / "faketime-wrapper.sh"
    wrapper.write_text(f"#!/bin/sh\nexec faketime -f '@2027-03-01 08:16:05' {binary_path()} \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setenv("ZV_BINARY", str(wrapper))
    fake = framework(make_fake)
    start(program, workdir, fake, env={"FAKETIME_DONT_FAKE_MONOTONIC": "1"})
    conn = fake.connections[0]
    sends = lambda: [texts(a) for a in actions(conn, "send_group_msg")]
    eventually(lambda: len(sends()) >= 1, timeout=25, what="the daily task")
    sent = time.monotonic()
    assert sends() == ["早上好"]
    # Past the next tick, 15 s after the one that sent: counted from that
    # send, not from the start, which a loaded machine may take seconds for.
    time.sleep(max(0.0, sent + 17 - time.monotonic()))
    assert sends() == ["早上好"]
    # The run's status and record are written after the send; a late
    # first tick leaves no sleep above to cover that.
    eventually(lambda: read_data(workdir)["items"].get("task-executions"), what="the execution record")
    data = read_data(workdir)
    status = data["settings"][f"task-run/scheduled/{500:024x}"]
    assert status == {"attempted_slot": "2027-03-01 08:16", "last_status": "success", "last_error": "",
                      "date_minute": "2027-03-01 08:16"}
    runs = data["items"]["task-executions"]
    assert len(runs) == 1
    assert runs[0]["values"]["status"] == "success"
    assert runs[0]["values"]["executed_at"].startswith("2027-03-01T08:16:")
