"""The management switch and the reply path in the running program:
开启群管 by a super admin creates the group record from the framework's member
list and answers; other senders get nothing; a second 开启群管 does not
initialise again; 关闭群管 switches only this bot off; a silent group gets no
answer; a quote the framework refuses is sent once more without it."""

import json

from conftest import eventually, row, settled_data, start_program, texts, write_data, write_managed_groups
from fake_framework import Plan

TOKEN = "e2e-group-record-token"
BOT, GROUP, ADMIN, OWNER, DEPUTY = 10001, 20002, 40004, 31000, 32000

MEMBERS = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner", "card": "群主"},
    {"user_id": DEPUTY, "role": "admin"},
    {"user_id": 33000, "role": "member"},
]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]}


def start(program, workdir, fake, behavior=None, **sections):
    if behavior is not None:
        write_managed_groups(workdir, BOT, [GROUP], behavior)
    return start_program(program, workdir, fake, TOKEN, super_admins=[str(ADMIN)], bot_uins=[str(BOT)], **sections)


def message(msg_id, text, user, role="member"):
    return {"post_type": "message", "message_type": "group", "self_id": BOT, "group_id": GROUP,
            "message_id": msg_id, "user_id": user, "sender": {"user_id": user, "role": role}, "message": text}


def sends(conn):
    return [a for a in conn.of_type("action") if a.get("action") == "send_group_msg"]


def member_lists(conn):
    return [a for a in conn.of_type("action") if a.get("action") == "get_group_member_list"]


def stored_record(workdir):
    doc = json.loads(settled_data(workdir / "data" / "suite.json").decode("utf-8"))
    rows = doc.get("items", {}).get("group-authorizations") or []
    return rows[0]["values"] if rows else None


def test_management_switch(program, workdir, make_fake):
    sent = []

    def send(frame):
        sent.append(frame)
        return {"ok": True, "data": {"msg_seq": len(sent), "msg_random": 99}}

    # Only an initialisation writes the group's name from the group list: a
    # name changed after the first one shows whether a later 开启群管
    # initialised again. (Member-list fetches cannot show it: the new record
    # switches the join tips on, so the member poller fetches the list too.)
    group_name = ["测试群"]

    def groups(frame):
        return {"ok": True, "data": [{"group_id": GROUP, "group_name": group_name[0], "member_count": 3}]}

    fake = make_fake([Plan(actions={"get_group_member_list": MEMBERS, "get_group_list": groups,
                                        "send_group_msg": send})])
    run = start(program, workdir, fake)
    conn = fake.connections[0]
    # The group owner is no super admin: no answer, no record.
    fake.push(message("o-1", "开启群管", OWNER, "owner"))
    fake.push(message("a-1", "开启群管", ADMIN))
    eventually(lambda: len(sends(conn)) >= 2, what="the two answers")
    first = sends(conn)
    assert texts(first[0]) == "群号：20002\n状态：群管开启成功"
    assert texts(first[1]).startswith("新群设置提醒：")
    assert member_lists(conn)
    record = stored_record(workdir)
    assert record["owner_qq"] == str(OWNER)
    assert record["deputy_owner_qq"] == [str(DEPUTY)]
    assert record["initialized"] is True
    assert record["group_name"] == "测试群"
    assert record["account_group_settings"][str(BOT)]["enabled"] is True

    # Again: answered, not initialised again.
    group_name[0] = "改名之后"
    fake.push(message("a-2", "开启群管", ADMIN))
    eventually(lambda: len(sends(conn)) >= 3, what="the second answer")
    assert texts(sends(conn)[2]) == "群号：20002\n状态：群管开启成功"
    again = stored_record(workdir)
    assert again["group_name"] == "测试群"
    assert again["initialized_at"] == record["initialized_at"]

    fake.push(message("a-3", "关闭群管", ADMIN))
    eventually(lambda: len(sends(conn)) >= 4, what="the close answer")
    assert texts(sends(conn)[3]) == "群号：20002\n状态：群管关闭成功"
    record = stored_record(workdir)
    assert record["enabled"] is True
    assert record["account_group_settings"][str(BOT)]["enabled"] is False
    # Nothing more for the close: switched on again, the next answer follows it.
    fake.push(message("a-4", "开启群管", ADMIN))
    eventually(lambda: len(sends(conn)) >= 5, what="the answer after the close")
    assert texts(sends(conn)[4]) == "群号：20002\n状态：群管开启成功"
    assert len(sends(conn)) == 5
    assert stored_record(workdir)["group_name"] == "测试群"


def test_refused_quote_is_sent_once_more_without_it(program, workdir, make_fake):
    def send(frame):
        if frame["params"]["message"][0].get("type") == "reply":
            return {"ok": False, "error": "quote not supported"}
        return {"ok": True, "data": {"msg_seq": 5, "msg_random": 6}}

    fake = make_fake([Plan(actions={"get_group_member_list": MEMBERS, "get_group_list": GROUPS,
                                        "send_group_msg": send})])
    run = start(program, workdir, fake, {"quote_reply": True})
    conn = fake.connections[0]
    fake.push(message("q-1", "开启群管", ADMIN))
    eventually(lambda: len(sends(conn)) >= 2, what="quoted and plain answers")
    quoted, plain = sends(conn)[0], sends(conn)[1]
    assert quoted["params"]["message"][0] == {"type": "reply", "data": {"message_id": "q-1"}}
    assert plain["params"]["message"][0]["type"] == "text"
    assert texts(plain) == "群号：20002\n状态：群管开启成功"
    run.wait_for_line(r"Velmora框架拒绝原生引用，已回退普通回复")
    # Sent once more only: the next command's quoted try comes next.
    fake.push(message("q-2", "开启群管", ADMIN))
    eventually(lambda: len(sends(conn)) >= 4, what="the next command's answers")
    assert sends(conn)[2]["params"]["message"][0] == {"type": "reply", "data": {"message_id": "q-2"}}
    assert len(sends(conn)) == 4


def test_silent_group_gets_no_answer(program, workdir, make_fake):
    fake = make_fake([Plan(actions={"get_group_member_list": MEMBERS, "get_group_list": GROUPS})])
    start(program, workdir, fake, {"silent": "开启"})
    conn = fake.connections[0]
    fake.push(message("s-1", "关闭群管", ADMIN))
    eventually(lambda: stored_record(workdir)["account_group_settings"][str(BOT)]["enabled"] is False,
                  what="the switch written")
    # Switched on again, also without an answer: the close was handled
    # to its end before.
    fake.push(message("s-2", "开启群管", ADMIN))
    eventually(lambda: stored_record(workdir)["account_group_settings"][str(BOT)]["enabled"] is True,
               what="the switch written again")
    assert sends(conn) == []


def test_switch_follows_configured_commands(program, workdir, make_fake):
    """开启群管 renamed and 关闭群管 switched off in the configured commands:
    the old word is plain talk, the switched-off one is swallowed, the new
    trigger works, and a member's talk that starts with the word reaches the
    keyword moderation."""
    record = {"group_id": str(GROUP), "owner_qq": str(OWNER), "deputy_owner_qq": [], "initialized": True,
              "member_role_mapping_version": 2, "enabled": True,
              "account_group_settings": {str(BOT): {"enabled": True}}}
    commands = [{"original_command": "开启群管", "custom_command": "打开管理", "enabled": True},
                {"original_command": "关闭群管", "custom_command": "关闭群管", "enabled": False}]
    items = {"group-authorizations": [row(1, "group-authorizations", record)],
             "command-customization": [row(2 + i, "command-customization", v) for i, v in enumerate(commands)]}
    write_data(workdir, items)

    fake = make_fake([Plan(actions={"get_group_member_list": MEMBERS, "get_group_list": GROUPS,
                                        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}})])
    start(program, workdir, fake,
          moderation={"enabled": True, "forbidden_words": ["群管啊"], "mute_duration_seconds": 120})
    conn = fake.connections[0]
    fake.push(message("c-1", "开启群管", ADMIN))
    fake.push(message("c-2", "关闭群管", ADMIN))
    fake.push(message("c-3", "开启群管啊", 33000))
    # The renamed trigger answers; the group's events run in order, so the
    # three before it are done by then.
    fake.push(message("c-4", "打开管理", ADMIN))
    eventually(lambda: len(sends(conn)) >= 1, what="the renamed trigger's answer")
    assert [texts(s) for s in sends(conn)] == ["群号：20002\n状态：群管开启成功"]
    assert stored_record(workdir)["account_group_settings"][str(BOT)]["enabled"] is True
    mutes = [a for a in conn.of_type("action") if a.get("action") == "set_group_mute"]
    assert [(m["params"]["target_uin"], m["params"]["duration_sec"]) for m in mutes] == [(33000, 120)]
