"""Member-list polling in the running program: the first poll is a baseline,
a member added between polls is replayed as a join, eleven at once only move
the baseline, and an admin flip is replayed as an admin change."""

import threading

from fake_framework import FakeFramework, Plan
from test_commands import ADMIN, BOT, GROUP, MEMBER, OWNER, start, write_data

JOINER = 35000


def test_poll_replays_joins_and_admin_changes(program, workdir):
    write_data(workdir)
    lock = threading.Lock()
    members = [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
               {"user_id": MEMBER, "role": "member"}]
    fetches = []

    def member_list(_frame):
        with lock:
            fetches.append(1)
            return {"ok": True, "data": [dict(m) for m in members]}

    fake = FakeFramework([Plan(actions={
        "get_bot_list": {"ok": True, "data": [{"self_id": BOT, "nickname": "bot", "status": "1"}]},
        "get_group_list": {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]},
        "get_group_member_list": member_list,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    try:
        run = start(program, workdir, fake)
        fake.wait_for(lambda: len(fetches) >= 2, timeout=20, what="two polls")
        assert "成员列表检测到新增成员" not in run.stdout  # the baseline replays nothing

        with lock:
            members.append({"user_id": JOINER, "role": "member", "nickname": "新人"})
        run.wait_for_line(rf"成员列表检测到新增成员，补偿执行入群逻辑.*user_id={JOINER}", timeout=10)

        with lock:
            members.extend({"user_id": 36000 + i, "role": "member"} for i in range(11))
        run.wait_for_line(r"入群补偿检测发现成员列表大幅变化，仅刷新基线.*new_members=11", timeout=10)

        with lock:
            members[2]["role"] = "admin"
        run.wait_for_line(rf"成员列表检测到管理员状态变化，补偿执行上下管提示.*user_id={MEMBER}.*is_admin=true",
                          timeout=10)
        assert run.stdout.count("成员列表检测到新增成员") == 1
    finally:
        fake.stop()
