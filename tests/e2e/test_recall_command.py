"""撤回 in the running program when it cannot do what it was asked: the usage
text for a missing or bad count, the limit of 100, a member with nothing
cached, and withdrawals the framework refuses, which are counted in the
answer and stay cached for the next attempt."""

from conftest import actions, eventually, group_message, managed_record, row, start_managed, texts, write_data
from fake_framework import Plan

TOKEN = "e2e-recall-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER, QUIET = 31000, 32000, 33000, 33001
USAGE = "格式：撤回 QQ 数量，QQ 可使用 @成员"

MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
                                {"user_id": MEMBER, "role": "member"}, {"user_id": QUIET, "role": "member"}]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 4}]}


def test_recall_refusals_and_partial_failure(program, workdir, make_fake):
    write_data(workdir, {"group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER))]})
    refused = {4, 2}  # sequences the framework will not withdraw, for now

    def recall(frame):
        if (frame.get("params") or {}).get("msg_seq") in refused:
            return {"ok": False, "error": "消息已过期"}
        return {"ok": True, "data": None}

    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS, "get_group_list": GROUPS, "recall_group_msg": recall,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 900, "msg_random": 901}}})])
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    n = [0]

    def say(body):
        n[0] += 1
        before = len(sends())
        fake.push(group_message(BOT, GROUP, f"a-{n[0]}", body, ADMIN, "admin", seq=500 + n[0]))
        eventually(lambda: len(sends()) > before, what=f"the answer to {body}")
        return texts(sends()[before])

    for body in (f"撤回 {MEMBER}", f"撤回 {MEMBER} 0", f"撤回 {MEMBER} -2", f"撤回 {MEMBER} 几条"):
        assert say(body) == USAGE, body
    assert say(f"撤回 {MEMBER} 101") == "单次最多撤回 100 条消息"
    assert say(f"撤回 {QUIET} 3") == "没有缓存到该成员可撤回的消息"
    assert actions(conn, "recall_group_msg") == []

    # Events of one group are handled in order: the five messages are
    # cached before the command is.
    for seq in range(1, 6):
        fake.push(group_message(BOT, GROUP, f"w-{seq}", f"第{seq}条", MEMBER, seq=seq))
    assert say(f"撤回 {MEMBER} 5") == "共操作撤回：3条，失败：2条"
    assert [r["params"]["msg_seq"] for r in actions(conn, "recall_group_msg")] == [5, 4, 3, 2, 1]

    # The refused two stayed cached; the withdrawn three did not.
    refused.clear()
    assert say(f"撤回 {MEMBER} 5") == "共操作撤回：2条"
    assert [r["params"]["msg_seq"] for r in actions(conn, "recall_group_msg")][5:] == [4, 2]
    assert say(f"撤回 {MEMBER} 5") == "没有缓存到该成员可撤回的消息"
