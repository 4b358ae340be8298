"""Black lists in the running program when the framework fails them: a kick
the framework refuses and a protection check that cannot read the member
list are audited, kick nobody by mistake and, for 加黑, say so in the answer;
a black-listed speaker's message is consumed without a word to the group."""

import json

from conftest import (actions, eventually, group_message, managed_record, row, settled_data, start_managed,
                      texts, write_data)
from fake_framework import Plan

TOKEN = "e2e-blacklist-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, TARGET, LISTED = 31000, 32000, 33000, 33002
KICK_ERROR = "踢人权限不足"
LIST_ERROR = "成员列表暂不可用"

GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 4}]}
MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
                                {"user_id": TARGET, "role": "member"}, {"user_id": LISTED, "role": "member"}]}


def test_kick_and_protection_failures(program, workdir, make_fake):
    data = write_data(workdir, {
        "group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER))],
        "lists": [row(1, "lists", {"qq": str(LISTED), "list_type": "black", "self_id": str(BOT),
                                   "groups": [str(GROUP)], "enabled": True})]})
    broken = {"members": True, "kick": False}

    def members(_frame):
        return {"ok": False, "error": LIST_ERROR} if broken["members"] else MEMBERS

    def kick(_frame):
        return {"ok": False, "error": KICK_ERROR} if broken["kick"] else {"ok": True, "data": None}

    fake = make_fake([Plan(actions={
        "get_group_member_list": members, "get_group_list": GROUPS, "kick_group_member": kick,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 900, "msg_random": 901}}})])
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    def audit(action):
        logs = json.loads(settled_data(data).decode("utf-8")).get("logs") or []
        return [l for l in logs if l.get("action") == action]

    def say(body, msg_id):
        before = len(sends())
        fake.push(group_message(BOT, GROUP, msg_id, body, ADMIN, "admin"))
        eventually(lambda: len(sends()) > before, what=f"the answer to {body}")
        return texts(sends()[before])

    # The listed member speaks without a role and the member list cannot
    # be read: nobody is kicked, the failure is audited, nothing is said.
    speaker = group_message(BOT, GROUP, "b-1", "大家好", LISTED)
    speaker["sender"].pop("role")
    fake.push(speaker)
    eventually(lambda: audit("黑名单权限复核失败"), what="the audit of the failed protection check")
    entry = audit("黑名单权限复核失败")[0]
    assert entry["module"] == "lists"
    assert entry["detail"]["user_id"] == str(LISTED) and LIST_ERROR in entry["detail"]["error"]

    # 加黑 of a member whose rank cannot be checked: stored, not kicked.
    answer = say(f"加黑{TARGET}#刷屏", "a-1")
    assert answer.startswith(f"本群黑名单已添加：{TARGET}；权限复核失败，为避免误踢暂未执行："), answer
    assert LIST_ERROR in answer
    eventually(lambda: audit("手动加黑权限复核失败"), what="the audit of the manual protection check")
    assert actions(conn, "kick_group_member") == []

    # The framework refuses the kick of the listed speaker: audited, the
    # message consumed, no answer.
    broken.update(members=False, kick=True)
    before = len(sends())
    fake.push(group_message(BOT, GROUP, "b-2", "再说一句", LISTED))
    eventually(lambda: audit("黑名单踢出失败"), what="the audit of the refused kick")
    entry = audit("黑名单踢出失败")[0]
    assert entry["detail"]["user_id"] == str(LISTED) and KICK_ERROR in entry["detail"]["error"]
    # The member poll enforces the list too (this member and the one stored
    # by 加黑 above), so more kicks than this one may have been tried.
    kicks = actions(conn, "kick_group_member")
    assert any(k["params"]["user_id"] == LISTED for k in kicks), kicks
    assert len(sends()) == before

    # 加黑 of a member whose kick is refused keeps the row and says so.
    answer = say(f"加黑{OWNER + 7}#广告", "a-2")
    assert answer.startswith(f"本群黑名单已保存：{OWNER + 7}；当前群踢出失败："), answer
    assert KICK_ERROR in answer
    eventually(lambda: audit("手动加黑踢出失败"), what="the audit of the refused manual kick")
    stored = json.loads(settled_data(data).decode("utf-8"))["items"]["lists"]
    assert any(r["values"]["qq"] == str(OWNER + 7) for r in stored)
