"""Member-list polling in the running program: the first poll is a baseline,
a member added between polls is replayed as a join, eleven at once only move
the baseline, and an admin flip is replayed as an admin change; a
black-listed member found in the list is removed once and a listed
applicant's pending application is rejected."""

import threading

from conftest import eventually, row, start_managed
from fake_framework import Plan
from test_commands import ADMIN, BOT, GROUP, MEMBER, OWNER, TOKEN, actions, texts, write_group

JOINER = 35000


def test_poll_replays_joins_and_admin_changes(program, workdir, make_fake):
    write_group(workdir)
    lock = threading.Lock()
    members = [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
               {"user_id": MEMBER, "role": "member"}]
    fetches = []

    def member_list(_frame):
        with lock:
            fetches.append(1)
            return {"ok": True, "data": [dict(m) for m in members]}

    fake = make_fake([Plan(actions={
        "get_bot_list": {"ok": True, "data": [{"self_id": BOT, "nickname": "bot", "status": "1"}]},
        "get_group_list": {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]},
        "get_group_member_list": member_list,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    eventually(lambda: len(fetches) >= 2, what="two polls")
    assert "成员列表检测到新增成员" not in run.stdout  # the baseline replays nothing

    with lock:
        members.append({"user_id": JOINER, "role": "member", "nickname": "新人"})
    run.wait_for_line(rf"成员列表检测到新增成员，补偿执行入群逻辑.*user_id={JOINER}")

    with lock:
        members.extend({"user_id": 36000 + i, "role": "member"} for i in range(11))
    run.wait_for_line(r"入群补偿检测发现成员列表大幅变化，仅刷新基线.*new_members=11")

    with lock:
        members[2]["role"] = "admin"
    run.wait_for_line(rf"成员列表检测到管理员状态变化，补偿执行上下管提示.*user_id={MEMBER}.*is_admin=true")
    assert run.stdout.count("成员列表检测到新增成员") == 1


LISTED, APPLICANT = 37000, 37001


def test_poll_removes_listed_members_and_rejects_listed_applicants(program, workdir, make_fake):
    listed = [row(200 + i, "lists", {"qq": str(qq), "list_type": "black", "self_id": str(BOT),
                                     "groups": [str(GROUP)], "enabled": True})
              for i, qq in enumerate((LISTED, APPLICANT))]
    write_group(workdir, prompts=[{"command": "分群黑名单检测", "prompt": "", "enabled": True}], items={"lists": listed})

    lock = threading.Lock()
    members = [{"user_id": OWNER, "role": "owner"}, {"user_id": BOT, "role": "admin"},
               {"user_id": MEMBER, "role": "member"}, {"user_id": LISTED, "role": "member"}]
    kicked = []

    def kick(frame):
        with lock:
            kicked.append(frame["params"]["user_id"])
            members[:] = [m for m in members if m["user_id"] != frame["params"]["user_id"]]
        return {"ok": True, "data": None}

    def member_list(_frame):
        with lock:
            return {"ok": True, "data": [dict(m) for m in members]}

    notifications = {"ok": True, "data": {"notifications": [
        {"request_id": "9001", "group_id": GROUP, "type": "1", "subject_id": APPLICANT, "status": "0",
         "request_extra": ""},
        {"request_id": "9002", "group_id": GROUP, "type": "1", "subject_id": MEMBER, "status": "0"},
    ]}}
    fake = make_fake([Plan(actions={
        "get_bot_list": {"ok": True, "data": [{"self_id": BOT, "nickname": "bot", "status": "1"}]},
        "get_group_list": {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 4}]},
        "get_group_member_list": member_list,
        "get_group_system_notifications": notifications,
        "kick_group_member": kick,
        "reject_group_apply": {"ok": True, "data": None},
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    eventually(lambda: kicked and actions(conn, "reject_group_apply"),
               what="the listed member kicked and the application rejected")
    assert kicked == [LISTED]
    rejects = actions(conn, "reject_group_apply")
    assert len(rejects) == 1 and str(rejects[0]["params"].get("request_id")) == "9001"
    eventually(lambda: any(f"{LISTED}" in texts(a) for a in actions(conn, "send_group_msg")),
               what="the blacklist prompt")
    # The member is gone: later polls kick nobody.
    polls = len(actions(conn, "get_group_member_list"))
    eventually(lambda: len(actions(conn, "get_group_member_list")) >= polls + 2,
               what="two more polls")
    assert kicked == [LISTED]
    assert len(actions(conn, "reject_group_apply")) == 1
