"""Joins and departures in the running program: a blacklisted applicant is
refused with the configured prompt; a newcomer is greeted, asked the sum and
welcomed after the right answer; names read from the framework's lists never
become mentions in the join notice; a member who leaves gets the leave tip; a
withdrawn message is reported in the group and to the owner."""

import json
import re

from conftest import actions, eventually, group_message, managed_record, row, settled_data, start_managed, write_data
from fake_framework import Plan, group_notifications, refuse_then_ok

TOKEN = "e2e-joins-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER, NEWCOMER, LISTED = 31000, 32000, 33000, 34000, 35000


def write_group(workdir, modules=None, items=None):
    all_items = {"group-authorizations": [row(0, "group-authorizations",
                                              managed_record(GROUP, BOT, OWNER, modules or None))]}
    for n, (collection, values) in enumerate(items or [], start=1):
        all_items.setdefault(collection, []).append(row(n, collection, values))
    write_data(workdir, all_items)


def framework(make_fake, **extra):
    members = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
                                    {"user_id": MEMBER, "role": "member"}]}
    acts = {
        "get_group_member_list": members,
        "get_group_list": {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]},
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    }
    acts.update(extra)
    return make_fake([Plan(actions=acts)])


def notice(notice_type, sub_type, user, **extra):
    return {"post_type": "notice", "notice_type": notice_type, "sub_type": sub_type, "self_id": BOT,
            "group_id": GROUP, "user_id": user, **extra}


def message(msg_id, text, user, seq=0):
    return group_message(BOT, GROUP, msg_id, text, user, seq=seq)


def texts(action):
    msg = action["params"]["message"]
    if isinstance(msg, str):
        return msg
    return "".join(s["data"].get("text", "") for s in msg if s.get("type") == "text")


def group_texts(conn):
    return [texts(a) for a in actions(conn, "send_group_msg")]


def test_blacklisted_applicant_is_refused(program, workdir, make_fake):
    write_group(workdir, items=[
        ("lists", {"qq": str(LISTED), "list_type": "black", "groups": [str(GROUP)], "self_id": str(BOT)}),
        ("prompt-customization", {"command": "分群黑名单检测", "prompt": "已拒绝 {target_id}：{reason}",
                                  "enabled": True}),
    ])
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    fake.push(notice("group_request", "apply", LISTED, request_id=77, request_type=1, comment="让我进"))
    eventually(lambda: len(actions(conn, "reject_group_apply")) >= 1, what="the refusal")
    params = actions(conn, "reject_group_apply")[0]["params"]
    assert params["reason"] == "黑名单成员禁止加入"
    assert params["request_id"] == 77
    eventually(lambda: len(group_texts(conn)) >= 1, what="the prompt")
    assert group_texts(conn) == [f"已拒绝 {LISTED}：黑名单成员禁止加入"]
    # The same request again within the hold: taken, nothing more.
    fake.push(notice("group_request", "apply", LISTED, request_id=78, request_type=1))
    fake.push(notice("group_request", "apply", LISTED, request_id=77, request_type=1))
    eventually(lambda: len(actions(conn, "reject_group_apply")) >= 2, what="the second refusal")
    # A listed newcomer is removed. The group's events are handled in
    # order, so the repeated request was handled before this one.
    fake.push(notice("group_increase", "approve", LISTED))
    eventually(lambda: len(actions(conn, "kick_group_member")) >= 1, what="the kick")
    assert actions(conn, "kick_group_member")[0]["params"]["user_id"] == LISTED
    assert [a["params"]["request_id"] for a in actions(conn, "reject_group_apply")] == [77, 78]


def test_newcomer_is_greeted_asked_and_welcomed(program, workdir, make_fake):
    write_group(workdir, modules={"review": {"captcha_enabled": True}})
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    fake.push(notice("group_increase", "approve", NEWCOMER, operator_id=ADMIN))
    eventually(lambda: len(group_texts(conn)) >= 2, what="the welcome and the question")
    welcome, question = group_texts(conn)[:2]
    assert "===入群提醒===" in welcome
    m = re.fullmatch(r"请在 5 分钟内回答验证题：(\d+) \+ (\d+) = \?", question)
    assert m, question
    total = int(m.group(1)) + int(m.group(2))
    fake.push(message("v-1", str(total + 1), NEWCOMER))
    eventually(lambda: len(group_texts(conn)) >= 3, what="the warning")
    assert group_texts(conn)[2] == "验证答案错误，还可尝试 2 次"
    fake.push(message("v-2", f" {total} ", NEWCOMER))
    eventually(lambda: len(group_texts(conn)) >= 4, what="the greeting")
    assert group_texts(conn)[3] == "验证通过，欢迎加入本群"
    assert actions(conn, "kick_group_member") == []


def test_names_from_the_lists_mention_nobody(program, workdir, make_fake):
    # Every name the join notice reads from the framework holds a marker.
    def forged(qq):
        return "\uf000mention:" + str(qq) + "\uf001"

    write_group(workdir)
    members = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"},
                                    {"user_id": ADMIN, "role": "admin", "card": "管理" + forged(66666)},
                                    {"user_id": NEWCOMER, "role": "member", "nickname": "新人" + forged(55555)}]}
    groups = {"ok": True, "data": [{"group_id": GROUP, "group_name": "群" + forged(77777), "member_count": 3}]}
    fake = framework(make_fake, get_group_member_list=members, get_group_list=groups)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    fake.push(notice("group_increase", "approve", NEWCOMER, operator_id=ADMIN))
    eventually(lambda: len(group_texts(conn)) >= 1, what="the join notice")
    sent = actions(conn, "send_group_msg")[0]["params"]["message"]
    assert [s for s in sent if s.get("type") != "text"] == [], sent
    shown = texts(actions(conn, "send_group_msg")[0])
    assert "昵称：新人mention:55555" in shown, shown
    assert f"群聊：群mention:77777（{GROUP}）" in shown, shown
    assert "审核人：管理mention:66666" in shown, shown


def test_leave_tip(program, workdir, make_fake):
    write_group(workdir)
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    fake.push(notice("group_decrease", "leave", MEMBER, operator_id=MEMBER))
    eventually(lambda: len(group_texts(conn)) >= 1, what="the leave tip")
    assert "===退群提醒===" in group_texts(conn)[0]
    # An admin demoted is no departure: the admin tip only.
    fake.push(notice("group_admin", "remove_admin", ADMIN))
    eventually(lambda: len(group_texts(conn)) >= 2, what="the admin tip")
    assert "===下管提醒===" in group_texts(conn)[1]
    # Nothing more for the demotion: the next departure's tip follows it.
    fake.push(notice("group_decrease", "leave", NEWCOMER, operator_id=NEWCOMER))
    eventually(lambda: len(group_texts(conn)) >= 3, what="the second leave tip")
    assert "===退群提醒===" in group_texts(conn)[2]
    assert len(group_texts(conn)) == 3


def test_withdrawn_message_is_reported(program, workdir, make_fake):
    write_group(workdir, modules={"recall-notice": {"enabled": True, "anti_recall_enabled": True}})
    fake = framework(make_fake)
    # A notice may overtake a message still queued, so each recall waits
    # until its message is in the group's worker (the debug chain line).
    run = start_managed(program, workdir, fake, BOT, TOKEN, log_level="debug")
    conn = fake.connections[0]
    fake.push(message("w-1", "秘密内容", MEMBER, seq=5))
    run.wait_for_line(r"msg=事件进入处理链 .*message_id=w-1\b")
    fake.push(notice("group_recall", "", MEMBER, operator_id=MEMBER, msg_seq=5, msg_random=1005))
    eventually(lambda: len(actions(conn, "send_friend_msg")) >= 1, what="the private report")
    report = actions(conn, "send_friend_msg")[0]
    assert report["params"]["user_id"] == OWNER
    assert texts(report).endswith(f"成员：{MEMBER}\n原消息：秘密内容")
    assert texts(report).startswith("撤回通知\n群：")
    assert any("原消息：秘密内容" in t for t in group_texts(conn))
    # Withdrawn by an admin: the owner still hears of it, privately only.
    fake.push(message("w-2", "另一条", MEMBER, seq=6))
    run.wait_for_line(r"msg=事件进入处理链 .*message_id=w-2\b")
    fake.push(notice("group_recall", "", MEMBER, operator_id=ADMIN, msg_seq=6, msg_random=1006))
    eventually(lambda: len(actions(conn, "send_friend_msg")) >= 2, what="the second private report")
    assert texts(actions(conn, "send_friend_msg")[1]).endswith("原消息：另一条")
    assert not any("原消息：另一条" in t for t in group_texts(conn))


def test_temporary_refusals_are_retried(program, workdir, make_fake):
    write_group(workdir, modules={"review": {"action": "approve"}})
    fake = framework(make_fake, approve_group_apply=refuse_then_ok(2, "approve failed: 120161001"),
                     get_group_system_notifications=group_notifications(
                         {"request_id": 88, "group_id": GROUP, "type": 1, "user_id": NEWCOMER, "status": ""}))
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    fake.push(notice("group_request", "apply", NEWCOMER, request_id=77, request_type=1))
    run.wait_for_line("已自动同意入群申请")
    ids = [a["params"]["request_id"] for a in actions(conn, "approve_group_apply")]
    # The second attempt takes the listed request, the third the event's own again.
    assert ids == [77, 88, 77]
    assert run.wait_for_line("入群审核被 QQ 暂时拒绝，将延迟重试.*attempt=3 delay=3s")


def test_agree_takes_the_pending_request(program, workdir, make_fake):
    write_group(workdir, items=[("command-customization", {"original_command": "同意", "custom_command": "同意",
                                                          "permission": "副群主", "enabled": True})])
    fake = framework(make_fake, get_group_system_notifications=group_notifications(
        {"request_id": 91, "group_id": GROUP, "type": 1, "user_id": NEWCOMER, "status": "2"},
        {"request_id": 92, "group_id": GROUP, "type": 1, "user_id": NEWCOMER + 1, "status": ""}))
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    fake.push({**message("a-1", "同意", ADMIN), "sender": {"user_id": ADMIN, "role": "admin"}})
    eventually(lambda: len(group_texts(conn)) >= 1, what="the answer")
    assert [a["params"]["request_id"] for a in actions(conn, "approve_group_apply")] == [92]
    assert group_texts(conn) == ["已同意最新一条入群申请"]


def test_rows_survive_a_restart_and_old_challenges_kick_nobody(program, workdir, make_fake):
    write_group(workdir, modules={"review": {"captcha_enabled": True, "timeout_minutes": 1},
                                 "lists": {"leave_blacklist": True}})
    fake = framework(make_fake)
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    fake.push(notice("group_increase", "approve", NEWCOMER, operator_id=ADMIN))
    eventually(lambda: len(group_texts(conn)) >= 2, what="the question")
    fake.push(notice("group_decrease", "leave", MEMBER, operator_id=MEMBER))
    run.wait_for_line("离群成员已自动加入黑名单")
    run.signal()
    assert run.wait() == 0
    doc = json.loads(settled_data(workdir / "data" / "suite.json").decode("utf-8"))
    invites = [r["values"] for r in doc["items"]["invites"]]
    assert [(v["invitee"], v["inviter"], v["self_ids"]) for v in invites] == [(str(NEWCOMER), str(ADMIN), [str(BOT)])]
    lists = [r["values"] for r in doc["items"]["lists"]]
    assert [(v["qq"], v["note"]) for v in lists] == [(str(MEMBER), "退群自动拉黑")]

    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[-1]
    # The answer to the old question is an ordinary message now.
    fake.push(message("r-1", "12", NEWCOMER))
    # The black-listed member who comes back is removed. The group's
    # events are handled in order: what the answer caused came before.
    fake.push(notice("group_increase", "approve", MEMBER))
    eventually(lambda: len(actions(conn, "kick_group_member")) >= 1, what="the kick")
    assert {a["params"]["user_id"] for a in actions(conn, "kick_group_member")} == {MEMBER}
    notice_text = f"检测到黑名单成员：{MEMBER}\n已移出群聊"
    eventually(lambda: group_texts(conn), what="the removal notice")
    assert set(group_texts(conn)) == {notice_text}
