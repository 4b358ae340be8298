"""A group message whose sender has no number (none given, or one the
intake refuses: a sign, a fraction, a uid) is still moderated: keyword
moderation recalls it as it recalls a numbered member's. What needs the
sender's number passes him by without a word: no mute (the framework never
sees an empty or invalid user id), no command answered, nothing counted.
With and without the console (the data store)."""

import re

import pytest

from conftest import actions, eventually, group_message, managed_record, row, start_managed, texts, write_data
from fake_framework import Plan

TOKEN = "e2e-empty-sender-token"
BOT, GROUP = 10001, 20002
OWNER, MEMBER = 31000, 33000
WORD = "违禁词"

MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": MEMBER, "role": "member"},
                                {"user_id": BOT, "role": "admin"}]}

# The sender forms the intake refuses, as the framework may send them; None
# sends no number at all.
REFUSED = ["+20071", 20078.0, "u_x", None]


def message(msg_id, text, user, seq):
    ev = group_message(BOT, GROUP, msg_id, text, user, seq=seq)
    if user is None:
        del ev["user_id"]
        ev["sender"] = {"role": "member", "nickname": "无号"}
    return ev


@pytest.mark.parametrize("console", [True, False], ids=["with-store", "config-only"])
def test_refused_senders_are_moderated_and_nothing_else(program, workdir, make_fake, console):
    write_data(workdir, {"group-authorizations": [row(0, "group-authorizations",
                                                      managed_record(GROUP, BOT, OWNER))]})
    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS,
        "get_group_list": {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]},
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    run = start_managed(program, workdir, fake, BOT, TOKEN, web_admin={"enabled": console},
                        moderation={"enabled": True, "forbidden_words": [WORD], "mute_duration_seconds": 120,
                                    "recall_message": True})
    conn = fake.connections[0]
    recalled = lambda: [a["params"]["msg_seq"] for a in actions(conn, "recall_group_msg")]

    # A numbered member: recalled and muted.
    fake.push(message("n-1", f"这里有{WORD}", MEMBER, 100))
    eventually(lambda: 100 in recalled(), what="the numbered member's recall")

    # Each refused form: recalled as well; his commands and a management
    # command go unanswered.
    for i, sender in enumerate(REFUSED):
        fake.push(message(f"r-{i}", f"又是{WORD}", sender, 200 + i))
        fake.push(message(f"c-{i}", "签到", sender, 300 + i))
        fake.push(message(f"m-{i}", f"禁言{MEMBER} 10分钟", sender, 400 + i))
    # The group's events are handled in order: once the last one is (its
    # line comes after its recall and mute), every earlier one has been.
    fake.push(message("n-2", f"最后的{WORD}", MEMBER, 500))
    last = re.compile(r"已处理关键词违规消息.*user_id=%d\b" % MEMBER)
    eventually(lambda: len(last.findall(run.stdout)) >= 2, what="the last message's moderation line")

    assert sorted(recalled()) == [100] + [200 + i for i in range(len(REFUSED))] + [500], recalled()
    mutes = [(a["params"].get("target_uin"), a["params"].get("duration_sec")) for a in actions(conn, "set_group_mute")]
    assert mutes == [(MEMBER, 120), (MEMBER, 120)], mutes
    assert actions(conn, "send_group_msg") == [], actions(conn, "send_group_msg")
    assert actions(conn, "kick_group_member") == []
    handled = run.stdout.count("已处理关键词违规消息")
    assert handled == 2 + len(REFUSED), handled
    assert "违规成员禁言失败" not in run.stdout


def test_refused_senders_get_the_menus_open_to_every_member(program, workdir, make_fake):
    """A menu of permission 普通成员 answers every sender, numbered or not; a
    menu for the plugin owner is refused aloud only to a numbered member."""
    write_data(workdir, {
        "group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER))],
        "menu-management": [
            row(1, "menu-management", {"command": "成员菜单", "permission": "普通成员",
                                       "response": "成员菜单内容", "enabled": True}),
            row(2, "menu-management", {"command": "主人菜单", "permission": "插件主人",
                                       "response": "主人菜单内容", "enabled": True}),
        ],
    })
    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS,
        "get_group_list": {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]},
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    said = lambda: [texts(a) for a in actions(conn, "send_group_msg")]

    for i, sender in enumerate(REFUSED):
        fake.push(message(f"o-{i}", "主人菜单", sender, 600 + i))
        fake.push(message(f"u-{i}", "成员菜单", sender, 700 + i))
    # The group's events are handled in order: once the numbered member's
    # refusal is sent, every message before it has been handled.
    fake.push(message("u-n", "成员菜单", MEMBER, 800))
    fake.push(message("o-n", "主人菜单", MEMBER, 801))
    eventually(lambda: "没有执行此菜单的权限" in said(), what="the numbered member's refusal")
    assert said() == ["成员菜单内容"] * (len(REFUSED) + 1) + ["没有执行此菜单的权限"], said()
    assert run.stdout.count("发送群内菜单") == len(REFUSED) + 1, run.stdout
