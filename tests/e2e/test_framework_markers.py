"""Texts the framework sends never become mentions: member cards and
nicknames (查未发言), a member entry whose number is not a number
(查异常群成员), a join request's name, comment and status (调试邀请) and the
framework's error texts after "操作失败：" (拒绝, 禁言) all carry the private
mention marker here, and every answer reaches the group as plain text without
an `at` segment."""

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
