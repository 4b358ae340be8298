"""Texts the framework sends never become mentions: member cards and
nicknames (查未发言), a member entry whose number is not a number
(查异常群成员), a join request's name, comment and status (调试邀请) and the
framework's error texts after "操作失败：" (拒绝, 禁言) all carry the private
mention marker here, and every answer reaches the group as plain text without
an `at` segment. Nor do the framework's numbers: a mute notice's member and a
message's sender that carry the marker never reach 禁言列表, 我的发言 or
今日发言, and member entries whose number is not a number are neither listed
by 查未发言 nor mentioned by 召唤管理."""

import json
import time

from conftest import actions, eventually, managed_record, row, start_managed, write_data
from fake_framework import group_notifications
from test_commands import ADMIN, BOT, GROUP, OWNER, TOKEN, at, framework, message, text

NOW = int(time.time())
DAY = 86400
VICTIM = 35555  # whom every forged marker names
CARD, NICK, TARGET = 34100, 34101, 34102


def marker(qq=VICTIM):
    return f"\uf000mention:{qq}\uf001"


MEMBERS = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner"},
    {"user_id": ADMIN, "role": "admin"},
    {"user_id": TARGET, "role": "member"},
    {"user_id": CARD, "role": "member", "card": marker(), "last_speak_time": NOW - 40 * DAY},
    {"user_id": NICK, "role": "member", "nickname": "乙" + marker(), "join_time": NOW - 100 * DAY},
    {"user_id": marker(), "role": "member"},
]}
REQUESTS = group_notifications({"request_id": 95, "group_id": GROUP, "type": 1, "user_id": 34200,
                                "subject_name": "申请人" + marker(), "comment": "说明" + marker(),
                                "status": marker()})
REFUSAL = {"ok": False, "error": "拒绝了" + marker()}

# (what the admin sends, a text the answer must hold once the markers are gone)
CASES = [
    ("查未发言 30", f"mention:{VICTIM}（{CARD}）"),
    ("查未发言 30", f"乙mention:{VICTIM}（{NICK}）"),
    ("查异常群成员", f"mention:{VICTIM}：QQ号无效"),
    ("调试邀请", f"申请人：申请人mention:{VICTIM}\n申请说明：说明mention:{VICTIM}"),
    ("调试邀请", f"状态：mention:{VICTIM}"),
    ("拒绝", f"操作失败：SDK action reject_group_apply 失败: 拒绝了mention:{VICTIM}"),
    ([text("禁言 "), at(TARGET), text(" 10")], f"操作失败：SDK action set_group_mute 失败: 拒绝了mention:{VICTIM}"),
]


def test_framework_texts_never_become_mentions(program, workdir, make_fake):
    # 调试邀请 is for the plugin's owner: the admin is the bot's.
    write_data(workdir, {"group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER))]},
               {"plugin-home": {"profiles": {str(BOT): {"owner_qq": str(ADMIN)}}}})
    fake = framework(make_fake, get_group_member_list=MEMBERS, get_group_system_notifications=REQUESTS,
                     reject_group_apply=REFUSAL, set_group_mute=REFUSAL)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    wrong = []
    for i, (command, wanted) in enumerate(CASES):
        before = len(sends())
        fake.push(message(f"mk-{i}", command, ADMIN, "admin"))
        eventually(lambda: len(sends()) > before, what=f"the answer to {command!r}")
        segments = sends()[-1]["params"]["message"]
        said = "".join(s["data"].get("text", "") for s in segments if s.get("type") == "text")
        if (any(s.get("type") != "text" for s in segments) or wanted not in said
                or "\uf000" in said or "\uf001" in said):
            wrong.append((command, wanted, segments))
    assert wrong == [], "\n".join(map(repr, wrong))


def test_framework_numbers_never_become_mentions(program, workdir, make_fake):
    write_data(workdir, {"group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER))]})
    members = {"ok": True, "data": [
        {"user_id": OWNER, "role": "owner"},
        {"user_id": ADMIN, "role": "admin"},
        {"user_id": TARGET, "role": "member", "join_time": NOW - 100 * DAY},
        {"user_id": "5" + marker(), "role": "member", "join_time": NOW - 100 * DAY},
        {"user_id": "6" + marker(), "role": "admin"},
    ]}
    fake = framework(make_fake, get_group_member_list=members)
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    def mute(user, operator):
        return {"post_type": "notice", "notice_type": "group_mute", "sub_type": "ban", "self_id": BOT,
                "group_id": GROUP, "user_id": user, "operator_id": operator, "body": {"duration": 600}}

    fake.push(mute("5" + marker(), ADMIN))
    fake.push(mute(TARGET, "7" + marker()))
    fake.push(message("n-1", "聊天", "5" + marker()))

    # A sender whose number is no number is nobody: 我的发言 has no count to
    # answer with (the commands below are answered after it).
    fake.push(message("nq-x", "我的发言", "5" + marker(), "member"))
    answers = {}
    for i, (command, user, role) in enumerate([("禁言列表", OWNER, "owner"), ("今日发言", TARGET, "member"),
                                               ("查未发言 30", ADMIN, "admin"), ("召唤管理+开会", ADMIN, "admin")]):
        before = len(sends())
        fake.push(message(f"nq-{i}", command, user, role))
        eventually(lambda: len(sends()) > before, what=f"the answer to {command!r}")
        answers[command] = sends()[-1]["params"]["message"]

    # Neither a mention nor a text names the number inside the markers, and
    # every mention names a plain number.
    wrong = {c: seg for c, seg in answers.items()
             if str(VICTIM) in json.dumps(seg) or any(
                 s.get("type") in ("at", "mention") and not str(s["data"].get("uin", "")).isdigit() for s in seg)}
    assert wrong == {}, wrong
    said = {c: "".join(s["data"].get("text", "") for s in seg if s.get("type") == "text") for c, seg in answers.items()}
    # The well-formed parts of each event still count.
    assert f"1. {TARGET}｜" in said["禁言列表"], said
    assert f"（{TARGET}）" in said["查未发言 30"] and "mention" not in said["查未发言 30"], said
    assert [s["data"]["uin"] for s in answers["召唤管理+开会"] if s["type"] == "at"] == [str(OWNER), str(ADMIN)]
    run.wait_for_line(r"忽略 SDK 事件中无效的 QQ/群号.*fields=sender.user_id,user_id")
    every = ["".join(s["data"].get("text", "") for s in a["params"]["message"] if s.get("type") == "text")
             for a in sends()]
    assert not [t for t in every if t.startswith("QQ：") and "今日发言：" in t], every
