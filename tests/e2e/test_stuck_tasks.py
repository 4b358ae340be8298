"""Scheduled jobs stuck on a framework that never answers sends to one
group do not hold up the bot's own work elsewhere: with every task worker
waiting on such a send, the self-recall of a reply in another group still
goes out on time."""

from conftest import actions, eventually, group_message, managed_record, row, start_managed, texts, write_data
from fake_framework import Plan

TOKEN = "e2e-stuck-tasks-token"
BOT = 10001
STUCK, OTHER = 20002, 30003
ADMIN = 32000
TASKS = 8  # as many as there are workers for scheduled jobs
RECALL_DELAY = 2


def interval_task(i):
    return {"name": f"循环{i}", "task_type": "interval", "interval_seconds": 15, "content": f"提醒{i}",
            "groups": [str(STUCK)], "self_id": str(BOT), "enabled": True}


def test_self_recall_is_not_held_up_by_stuck_interval_tasks(program, workdir, make_fake):
    recall = {"self-recall": {"enabled": True, "delay_seconds": RECALL_DELAY}}
    write_data(workdir, {
        "group-authorizations": [row(0, "group-authorizations", managed_record(STUCK, BOT)),
                                 row(1, "group-authorizations", managed_record(OTHER, BOT, modules=recall))],
        "interval": [row(100 + i, "interval", interval_task(i)) for i in range(TASKS)]})

    def send(frame):
        if (frame.get("params") or {}).get("group_id") == STUCK:
            return None  # never answered: each send waits for its time-out
        return {"ok": True, "data": {"msg_seq": 700, "msg_random": 701}}

    fake = make_fake([Plan(actions={"send_group_msg": send, "get_group_member_list": {"ok": True, "data": []}})])
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda group: [a for a in actions(conn, "send_group_msg") if a["params"]["group_id"] == group]

    # The first tick comes 15 s after the start; every task sends at once.
    eventually(lambda: len(sends(STUCK)) == TASKS, timeout=40, what="a send of every interval task")

    fake.push(group_message(BOT, OTHER, "r-1", "查看任务", ADMIN, "admin", seq=50))
    eventually(lambda: sends(OTHER), what="the answer in the other group")
    assert texts(sends(OTHER)[0]) == "任务列表：暂无数据"

    # Due 2 s after the answer; allowed 3 s more, well short of the 12 s the
    # stuck sends hold their workers.
    eventually(lambda: actions(conn, "recall_group_msg"), timeout=RECALL_DELAY + 3, what="the self-recall")
    recalls = actions(conn, "recall_group_msg")
    assert [(r["params"]["group_id"], r["params"]["msg_seq"]) for r in recalls] == [(OTHER, 700)]
