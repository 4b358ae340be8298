"""A group message whose sender has no number (none given, or one the
intake refuses: a sign, a fraction, a uid) meets every step a numbered
member meets, and is answered as the step's rules say: keyword moderation
recalls it, a command he may not use is refused aloud, a menu or a command
that needs no number of his is answered. Only what needs his number is left
out: no mute or kick of him (the framework never sees an empty or invalid
user id), no cool-down stamp, nothing stored under his number; a punishment
left out for that is reported like any other that did not all succeed.
With and without the console (the data store)."""

import json
import re
import signal

import pytest

from conftest import (actions, eventually, group_message, managed_record, row, settled_data, start_managed, texts,
                      write_data)
from fake_framework import Plan

TOKEN = "e2e-empty-sender-token"
BOT, GROUP = 10001, 20002
OWNER, MEMBER = 31000, 33000
NOTIFY1, NOTIFY2 = 35001, 35002
WORD = "违禁词"

MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": MEMBER, "role": "member"},
                                {"user_id": BOT, "role": "admin"}]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]}
SENT = {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}

# The sender forms the intake refuses, as the framework may send them; None
# sends no number at all.
REFUSED = ["+20071", 20078.0, "u_x", None]


def message(msg_id, text, user, seq, card=None):
    ev = group_message(BOT, GROUP, msg_id, text, user, seq=seq)
    if user is None:
        del ev["user_id"]
        ev["sender"] = {"role": "member", "nickname": "无号"}
    if card is not None:
        ev["sender"]["card"] = card
    return ev


def start(program, workdir, make_fake, modules=None, items=None, **sections):
    write_data(workdir, {"group-authorizations": [row(0, "group-authorizations",
                                                      managed_record(GROUP, BOT, OWNER, modules))],
                         **(items or {})})
    fake = make_fake([Plan(actions={"get_group_member_list": MEMBERS, "get_group_list": GROUPS,
                                    "send_group_msg": SENT, "send_friend_msg": {"ok": True, "data": None}})])
    run = start_managed(program, workdir, fake, BOT, TOKEN, **sections)
    return fake, run


def stored(workdir):
    return json.loads(settled_data(workdir / "data" / "suite.json").decode("utf-8"))


def keyed_by_nobody(doc, naming=()):
    """The rows and settings of the data file that an empty member's number
    would key: a row whose qq is empty (outside the collections in naming,
    whose rows only name their author), a settings key with an empty part."""
    rows = [(name, r["values"]) for name, rs in (doc.get("items") or {}).items() if name not in naming
            for r in rs if r.get("values", {}).get("qq") == ""]
    keys = [k for k in (doc.get("settings") or {}) if "" in k.split("/")[1:]]
    return rows + keys


@pytest.mark.parametrize("console", [True, False], ids=["with-store", "config-only"])
def test_refused_senders_are_moderated_and_answered(program, workdir, make_fake, console):
    fake, run = start(program, workdir, make_fake, web_admin={"enabled": console},
                      moderation={"enabled": True, "forbidden_words": [WORD], "mute_duration_seconds": 120,
                                  "recall_message": True})
    conn = fake.connections[0]
    recalled = lambda: [a["params"]["msg_seq"] for a in actions(conn, "recall_group_msg")]

    # A numbered member: recalled and muted.
    fake.push(message("n-1", f"这里有{WORD}", MEMBER, 100))
    eventually(lambda: 100 in recalled(), what="the numbered member's recall")

    # Each refused form: recalled as well; 签到 is answered as the group's
    # switch says, and a management command is refused aloud.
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
    # With the console the configured commands answer (the refusal under the
    # deputy's prompt); without it the built-in management commands do.
    per_sender = (["本群签到功能尚未开启", "本指令需要副群主或以上才能使用"] if console
                  else ["只有群主、管理员或插件超级管理员可以执行此命令"])
    said = [texts(a) for a in actions(conn, "send_group_msg")]
    assert said == per_sender * len(REFUSED), said
    assert actions(conn, "kick_group_member") == []
    # Nobody to mute: a failed mute for each refused form, and no line says
    # he was punished.
    handled = run.stdout.count("已处理关键词违规消息")
    assert handled == 2, handled
    failed = [line for line in run.stdout.splitlines() if "违规成员禁言失败" in line]
    assert len(failed) == len(REFUSED), failed
    for line in failed:
        assert 'level=WARN' in line and 'user_id="" error="发送者没有 QQ 号"' in line, line


def test_refused_senders_get_the_menus_and_their_refusals(program, workdir, make_fake):
    """A menu of permission 普通成员 answers every sender, numbered or not; a
    menu for the plugin owner is refused aloud to each of them."""
    menus = {"menu-management": [
        row(1, "menu-management", {"command": "成员菜单", "permission": "普通成员",
                                   "response": "成员菜单内容", "enabled": True}),
        row(2, "menu-management", {"command": "主人菜单", "permission": "插件主人",
                                   "response": "主人菜单内容", "enabled": True}),
    ]}
    fake, run = start(program, workdir, make_fake, items=menus)
    conn = fake.connections[0]
    said = lambda: [texts(a) for a in actions(conn, "send_group_msg")]

    for i, sender in enumerate(REFUSED):
        fake.push(message(f"o-{i}", "主人菜单", sender, 600 + i))
        fake.push(message(f"u-{i}", "成员菜单", sender, 700 + i))
    # The group's events are handled in order: once the numbered member's
    # refusal is sent, every message before it has been handled.
    fake.push(message("u-n", "成员菜单", MEMBER, 800))
    fake.push(message("o-n", "主人菜单", MEMBER, 801))
    total = 2 * (len(REFUSED) + 1)
    eventually(lambda: len(said()) >= total, what="the numbered member's refusal")
    assert said() == ["没有执行此菜单的权限", "成员菜单内容"] * len(REFUSED) + ["成员菜单内容", "没有执行此菜单的权限"], said()
    assert run.stdout.count("发送群内菜单") == len(REFUSED) + 1, run.stdout


PLAYED = re.compile(r"你出石头，我出(石头|剪刀|布)，(平局|你赢了|你输了)")


def test_refused_senders_play_leave_feedback_and_are_sent_to_the_private_chat(program, workdir, make_fake):
    """猜拳, 我要留言 and 重发兑换 in a group need no number of the sender's:
    each form is answered as the numbered member. What would be kept under
    his number is left out: he plays again within the cool-down, which the
    numbered member may not; and nothing stored is keyed by an empty member.
    His feedback row keeps what the event gave for him: no number."""
    modules = {"entertainment": {"enabled": True, "cooldown_seconds": 600},
               "feedback-settings": {"enabled": True, "notify_qqs": [str(NOTIFY1), str(NOTIFY2)]}}
    fake, run = start(program, workdir, make_fake, modules=modules)
    conn = fake.connections[0]
    said = lambda: [texts(a) for a in actions(conn, "send_group_msg")]

    senders = REFUSED + [MEMBER]
    for i, sender in enumerate(senders):
        fake.push(message(f"p-{i}", "猜拳+石头", sender, 900 + 10 * i))
        fake.push(message(f"q-{i}", "猜拳+石头", sender, 901 + 10 * i))
        fake.push(message(f"f-{i}", f"我要留言+第{i}条留言", sender, 902 + 10 * i))
        fake.push(message(f"s-{i}", "重发兑换", sender, 903 + 10 * i))
    # The group's events are handled in order.
    eventually(lambda: len(said()) >= 4 * len(senders), what="every answer")
    answers = said()
    assert len(answers) == 4 * len(senders), answers
    for i, sender in enumerate(senders):
        first, again, feedback, resend = answers[4 * i:4 * i + 4]
        assert PLAYED.fullmatch(first), (sender, first)
        if sender == MEMBER:
            assert re.fullmatch(r"娱乐冷却中，请 (600\.0|599\.\d) 秒后再试", again), again
        else:
            assert PLAYED.fullmatch(again), (sender, again)
        assert feedback == "留言已提交", (sender, feedback)
        assert resend == "请私聊机器人发送“重发兑换”", (sender, resend)

    # Every message notified both numbers on the list, with its row's id.
    notices = [(a["params"]["user_id"], texts(a)) for a in actions(conn, "send_friend_msg")]
    assert [qq for qq, _ in notices] == [NOTIFY1, NOTIFY2] * len(senders), notices
    ids = []
    for i in range(len(senders)):
        for qq, text in notices[2 * i:2 * i + 2]:
            m = re.fullmatch(rf"收到群 {GROUP} 的新留言（([0-9a-f]{{24}})）：\n第{i}条留言", text)
            assert m, (qq, text)
            ids.append(m.group(1))
    assert len(set(ids)) == len(senders), ids

    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    doc = stored(workdir)
    rows = {r["id"]: r["values"] for r in doc["items"].get("feedback", [])}
    assert sorted(rows) == sorted(set(ids)), rows
    kept = sorted((v["qq"], v["content"], v["self_id"], v["group_id"]) for v in rows.values())
    expected = [("", f"第{i}条留言", str(BOT), str(GROUP)) for i in range(len(REFUSED))]
    expected.append((str(MEMBER), f"第{len(REFUSED)}条留言", str(BOT), str(GROUP)))
    assert kept == sorted(expected), kept
    assert keyed_by_nobody(doc, naming=("feedback",)) == [], keyed_by_nobody(doc, naming=("feedback",))


def test_card_words_report_the_punishment_left_out(program, workdir, make_fake):
    """A forbidden card word of a sender without a number: there is nobody
    to mute, and that is reported as a failed action is, in the log and in
    the audit log; the numbered member with the same card is muted."""
    modules = {"card-management": {"forbidden_words": ["广告"], "violation_action": "mute", "mute_seconds": 90}}
    fake, run = start(program, workdir, make_fake, modules=modules)
    conn = fake.connections[0]
    muted = lambda: actions(conn, "set_group_mute")

    for i, sender in enumerate(REFUSED):
        fake.push(message(f"w-{i}", "大家好", sender, 1000 + i, card="广告位招租"))
    # Handled after the four in the group's order.
    fake.push(message("w-n", "大家好", MEMBER, 1100, card="广告位招租"))
    eventually(muted, what="the numbered member's mute")
    assert [(a["params"]["target_uin"], a["params"]["duration_sec"]) for a in muted()] == [(MEMBER, 90)]

    failed = [line for line in run.stdout.splitlines() if "监控词命中但动作未全部成功" in line]
    assert len(failed) == len(REFUSED), failed
    for line in failed:
        assert "rule_id=card-management" in line and "action=mute" in line, line
        assert "禁言失败：发送者没有 QQ 号" in line, line

    def audit():
        logs = stored(workdir).get("logs") or []
        return [entry for entry in logs if entry.get("action") == "监控动作失败"]

    entries = eventually(lambda: len(audit()) >= len(REFUSED) and audit(), what="the audit entries")
    assert len(entries) == len(REFUSED), entries
    for entry in entries:
        assert entry["module"] == "advertising", entry
        assert {k: entry["detail"].get(k) for k in ("rule_id", "user_id", "pattern", "action", "error")} == {
            "rule_id": "card-management", "user_id": "", "pattern": "广告位招租", "action": "mute",
            "error": "禁言失败：发送者没有 QQ 号"}, entry
    assert actions(conn, "kick_group_member") == []
