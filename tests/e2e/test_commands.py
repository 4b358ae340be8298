"""Configured commands in the running program: 禁言 @member 10 by an admin
mutes through the framework and answers with the configured 禁言 prompt; a member below
the command's permission is refused; a target of equal rank is refused; a
switched-off command is swallowed; a renamed trigger reaches its handler;
the cool-down answers with its text; 撤回 @member 5 recalls exactly the
member's newest five known messages."""

import json

from conftest import (actions, eventually, group_message, managed_record, row, settled_data, start_managed, texts,
                      write_data)
from fake_framework import Plan

TOKEN = "e2e-commands-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, ADMIN2, MEMBER, MEMBER2 = 31000, 32000, 32001, 33000, 33001

MEMBERS = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner"},
    {"user_id": ADMIN, "role": "admin"},
    {"user_id": ADMIN2, "role": "admin"},
    {"user_id": MEMBER, "role": "member"},
    {"user_id": MEMBER2, "role": "member"},
]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 5}]}


def write_group(workdir, modules=None, commands=(), prompts=(), items=None):
    """The data file with the group managed by the bot, the bot's module
    overrides, configured commands and prompts, and further collections."""
    items = {"group-authorizations": [row(0, "group-authorizations",
                                          managed_record(GROUP, BOT, OWNER, modules or None))], **(items or {})}
    if commands:
        items["command-customization"] = [row(i + 1, "command-customization", values)
                                          for i, values in enumerate(commands)]
    if prompts:
        items["prompt-customization"] = [row(i + 100, "prompt-customization", values)
                                         for i, values in enumerate(prompts)]
    write_data(workdir, items)


def message(msg_id, segments, user, role="member", seq=0):
    return group_message(BOT, GROUP, msg_id, segments, user, role, seq)


def at(qq):
    return {"type": "at", "data": {"qq": qq}}


def text(t):
    return {"type": "text", "data": {"text": t}}


def framework(make_fake, **extra):
    acts = {"get_group_member_list": MEMBERS, "get_group_list": GROUPS,
            "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}}
    acts.update(extra)
    return make_fake([Plan(actions=acts)])


def test_mute_permission_rank_and_triggers(program, workdir, make_fake):
    write_group(workdir, commands=[
        {"original_command": "踢出", "custom_command": "踢出", "permission": "副群主", "enabled": False},
        {"original_command": "禁言", "custom_command": "闭嘴", "permission": "副群主", "enabled": True},
    ])
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    # The renamed trigger reaches the mute handler; the old word is talk.
    fake.push(message("m-0", f"禁言{MEMBER2} 5", ADMIN, "admin"))
    fake.push(message("m-1", f"闭嘴{MEMBER2} 5", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 1, what="the renamed mute")
    mutes = actions(conn, "set_group_mute")
    assert len(mutes) == 1
    assert mutes[0]["params"]["target_uin"] == MEMBER2
    assert mutes[0]["params"]["duration_sec"] == 300
    assert texts(sends()[0]).endswith("已将你禁言 5分钟")

    # An ordinary member is refused by the command's permission.
    fake.push(message("m-2", [text("闭嘴 "), at(MEMBER2)], MEMBER))
    eventually(lambda: len(sends()) >= 2, what="the refusal")
    assert texts(sends()[1]) == "本指令需要副群主或以上才能使用"  # the "<内置>副群主" prompt

    # A target of equal rank is refused.
    fake.push(message("m-3", [text("闭嘴 "), at(ADMIN2)], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 3, what="the rank refusal")
    assert len(actions(conn, "set_group_mute")) == 1

    # Switched off: swallowed without an answer or an action. The
    # group's events are handled in order: once the refusal of the next
    # one is in, the switched-off command was handled.
    fake.push(message("m-4", f"踢出{MEMBER}", ADMIN, "admin"))
    fake.push(message("m-5", [text("闭嘴 "), at(MEMBER2)], MEMBER))
    eventually(lambda: len(sends()) >= 4, what="the refusal after the switched-off command")
    assert actions(conn, "kick_group_member") == []
    assert texts(sends()[3]) == "本指令需要副群主或以上才能使用"
    assert len(sends()) == 4


def test_mute_and_cool_down(program, workdir, make_fake):
    write_group(workdir, modules={"command-cooldown": {"enabled": True, "seconds": 60}})
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("c-1", [text("禁言 "), at(MEMBER), text(" 10")], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 1, what="the mute answer")
    mutes = actions(conn, "set_group_mute")
    assert len(mutes) == 1
    assert mutes[0]["params"] == {"self_id": BOT, "group_id": GROUP, "target_uin": MEMBER, "duration_sec": 600}
    assert texts(sends()[0]).endswith("已将你禁言 10分钟")
    fake.push(message("c-2", [text("禁言 "), at(MEMBER), text(" 10")], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 2, what="the cool-down answer")
    assert texts(sends()[1]).startswith("指令冷却中，请 ")
    assert texts(sends()[1]).endswith(" 秒后再试")
    assert len(actions(conn, "set_group_mute")) == 1


def test_recall_newest_five(program, workdir, make_fake):
    write_group(workdir)
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    for i in range(1, 8):
        fake.push(message(f"w-{i}", f"第{i}条", MEMBER, seq=i))
    fake.push(message("w-x", "别人的", MEMBER2, seq=50))
    fake.push(message("r-1", [text("撤回 "), at(MEMBER), text(" 5")], ADMIN, "admin"))
    eventually(lambda: len(actions(conn, "send_group_msg")) >= 1, what="the recall answer")
    recalls = actions(conn, "recall_group_msg")
    assert [r["params"]["msg_seq"] for r in recalls] == [7, 6, 5, 4, 3]
    assert texts(actions(conn, "send_group_msg")[0]) == "共操作撤回：5条"


def test_warnings_up_to_the_threshold(program, workdir, make_fake):
    # The group's 警告 prompt mentions the warned member.
    write_group(workdir, modules={"advertising": {"warning_threshold": 2, "warning_action": "mute",
                                                 "warning_mute_minutes": 3}},
               prompts=[{"command": "警告", "prompt": "{艾特警告} 警告 {当前次数}/{设定次数}，{当前惩罚}",
                         "enabled": True}])
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("w-1", [text("警告 "), at(MEMBER)], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 1, what="the first warning")
    assert actions(conn, "set_group_mute") == []
    fake.push(message("w-2", [text("警告 "), at(MEMBER)], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 2, what="the second warning")
    mutes = actions(conn, "set_group_mute")
    assert len(mutes) == 1
    assert mutes[0]["params"]["target_uin"] == MEMBER
    assert mutes[0]["params"]["duration_sec"] == 180
    # The answer mentions the warned member.
    segs = sends()[1]["params"]["message"]
    assert any(s.get("type") == "at" and str(s["data"].get("uin", s["data"].get("qq"))) == str(MEMBER)
               for s in segs), segs
    assert "警告 2/2，禁言" in texts(sends()[1])


def test_mute_lengths_beyond_thirty_days_are_refused(program, workdir, make_fake):
    # Written before the bound: a warning mute far beyond 30 days and a
    # mute-word length of 50000 minutes.
    write_group(workdir, modules={"advertising": {"warning_threshold": 1, "warning_action": "mute",
                                                 "warning_mute_minutes": 999999999999999999,
                                                 "mute_minutes": 50000}})
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("t-1", "设定警告词时间 999999999999999999", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 1, what="the warning length refusal")
    assert texts(sends()[0]) == "单次禁言最长为 30 天"
    fake.push(message("t-2", "加禁言词 刷单", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 2, what="the mute word refusal")
    assert texts(sends()[1]) == "单次禁言最长为 30 天"
    # The stored warning length mutes nobody; the warning still counts.
    fake.push(message("t-3", [text("警告 "), at(MEMBER)], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 3, what="the warning answer")
    assert "当前警告：1" in texts(sends()[2]), texts(sends()[2])
    assert actions(conn, "set_group_mute") == []
    doc = json.loads(settled_data(workdir / "data" / "suite.json"))
    assert not doc["items"].get("advertising")
    entry = doc["items"]["group-authorizations"][0]["values"]["account_group_settings"][str(BOT)]
    assert entry["modules"]["advertising"]["warning_mute_minutes"] > 43200  # left as it was
