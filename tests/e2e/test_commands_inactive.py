"""Long-silent members through the group commands of the running program:
查未发言 lists them in order (never-spoken first), its argument errors,
查异常群成员, and 清理未发言 confirmed by a second command of the same admin."""

import time

from conftest import eventually, start_managed
from fake_framework import Plan
from test_commands import ADMIN, BOT, GROUP, OWNER, TOKEN, actions, message, texts, write_group

NOW = int(time.time())
DAY = 86400
SILENT_A, SILENT_B, RECENT, NEVER = 34000, 34001, 34002, 34003
LIST = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner"},
    {"user_id": ADMIN, "role": "admin", "last_speak_time": NOW - 90 * DAY},
    {"user_id": SILENT_A, "role": "member", "card": " 阿甲 ", "last_speak_time": NOW - 40 * DAY},
    {"user_id": SILENT_B, "role": "member", "nickname": "乙", "last_speak_time": (NOW - 60 * DAY) * 1000},
    {"user_id": RECENT, "role": "member", "last_speak_time": NOW - DAY},
    {"user_id": NEVER, "role": "member", "join_time": NOW - 100 * DAY},
]}


def test_inactive_commands(program, workdir, make_fake):
    write_group(workdir)
    fake = make_fake([Plan(actions={"get_group_member_list": LIST, "get_group_list": {"ok": True, "data": []},
                                        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}})])
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    def say(msg_id, text):
        before = len(sends())
        fake.push(message(msg_id, text, ADMIN, "admin"))
        eventually(lambda: len(sends()) > before, what=f"the answer to {msg_id}")
        return texts(sends()[-1])

    listing = say("i-1", "查未发言 30")  # the menu contract wants arguments
    lines = listing.split("\n")
    assert lines[0] == "连续 30 天未发言成员：", listing
    assert lines[1] == f"1. （{NEVER}） 最后发言：从未发言"
    assert lines[2].startswith(f"2. 乙（{SILENT_B}） 最后发言：")
    assert lines[3].startswith(f"3. 阿甲（{SILENT_A}） 最后发言：")
    assert len(lines) == 4
    assert say("i-2", "查未发言 50 1").split("\n")[1:] == [f"1. （{NEVER}） 最后发言：从未发言"]
    assert say("i-3", "查未发言 0") == "天数和人数必须是正整数"
    assert say("i-4", "查未发言 1 2 3") == "格式：查未发言+天数 人数"
    assert say("i-5", "查未发言 4000") == "最多查询 3650 天、50 人"
    assert say("i-6", "查异常群成员") == "异常群成员：暂无数据"

    ask = say("c-1", "清理未发言 2")
    assert ask.startswith("将清理连续 30 天未发言的 2 名普通成员：\n"), ask
    assert f"{NEVER}、{SILENT_B}" in ask and "请在 60 秒内再次发送“清理未发言+2”确认" in ask
    assert actions(conn, "kick_group_member") == []
    assert say("c-2", "清理未发言 2") == "未发言成员清理完成：成功 2 人，失败 0 人"
    kicked = sorted(a["params"]["user_id"] for a in actions(conn, "kick_group_member"))
    assert kicked == sorted([NEVER, SILENT_B])
