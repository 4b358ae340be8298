"""Group rules in the running program, as members see them: a monitor word
recalls and mutes with the group's prompt (and spares admins, white-listed
members and the plugin owner); a question gets its answer and a menu word its
menu; 加黑 kicks and 加禁言词 stores the group's mute length; without the
console, keyword moderation and the fallback commands work on config.json
alone."""

import json

from conftest import actions, eventually, group_message, managed_record, settled_data, start_managed, texts, write_data
from fake_framework import Plan

TOKEN = "e2e-rules-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER, MEMBER2, WHITE, PLUGIN_OWNER = 31000, 32000, 33000, 33001, 33002, 34000

MEMBERS = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner"},
    {"user_id": ADMIN, "role": "admin"},
    {"user_id": MEMBER, "role": "member"},
    {"user_id": MEMBER2, "role": "member"},
    {"user_id": WHITE, "role": "member"},
    {"user_id": PLUGIN_OWNER, "role": "member"},
    {"user_id": 123456, "role": "member"},
]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 7}]}


def row(i, module, values):
    return {"id": f"{i:024x}", "module": module, "values": values,
            "created_at": f"2026-01-02T00:00:{i % 60:02d}Z", "updated_at": f"2026-01-02T00:00:{i % 60:02d}Z"}


def write_group(workdir, modules=None, collections=None, settings=None):
    record = managed_record(GROUP, BOT, OWNER, modules or None)
    items = {"group-authorizations": [row(0, "group-authorizations", record)]}
    n = 1
    for name, rows in (collections or {}).items():
        items[name] = []
        for values in rows:
            items[name].append(row(n, name, values))
            n += 1
    return write_data(workdir, items, settings)


def message(msg_id, segments, user, role="member", seq=0):
    return group_message(BOT, GROUP, msg_id, segments, user, role, seq)


def private(msg_id, body, user):
    return {"post_type": "message", "message_type": "private", "self_id": BOT, "message_id": msg_id,
            "user_id": user, "sender": {"user_id": user}, "message": [{"type": "text", "data": {"text": body}}]}


def at(qq):
    return {"type": "at", "data": {"qq": qq}}


def text(t):
    return {"type": "text", "data": {"text": t}}


def mentions(action):
    return [str(s["data"].get("uin", s["data"].get("qq"))) for s in action["params"]["message"]
            if s.get("type") in ("at", "mention")]


def framework(make_fake):
    acts = {"get_group_member_list": MEMBERS, "get_group_list": GROUPS,
            "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}}
    return make_fake([Plan(actions=acts)])


def test_monitor_word_recalls_mutes_and_prompts(program, workdir, make_fake):
    data = write_group(workdir, collections={
        "advertising": [{"pattern": "广告", "match_type": "contains", "action": "撤回禁言", "mute_seconds": 0,
                         "enabled": True, "self_id": str(BOT), "groups": [str(GROUP)]}],
        "lists": [{"qq": str(WHITE), "list_type": "white", "self_id": str(BOT), "groups": [str(GROUP)],
                   "enabled": True}],
    }, settings={"plugin-home": {"profiles": {str(BOT): {"owner_qq": str(PLUGIN_OWNER)}}}})
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    # Admin, white-listed member and plugin owner: nothing at all.
    fake.push(message("a-1", "买广告吗", ADMIN, "admin", seq=11))
    fake.push(message("a-2", "买广告吗", WHITE, seq=12))
    fake.push(message("a-3", "买广告吗", PLUGIN_OWNER, seq=13))

    # A member: recall (its seq and random), 600 s mute, the group's prompt.
    # The group's events are handled in order: the three above are done
    # once the prompt is out, and everything so far is the member's.
    fake.push(message("m-1", "买广告吗", MEMBER, seq=21))
    eventually(lambda: len(sends()) >= 1, what="the monitor-word prompt")
    assert [r for r in actions(conn, "recall_group_msg") if r["params"]["msg_seq"] != 21] == []
    assert [m for m in actions(conn, "set_group_mute") if m["params"]["target_uin"] != MEMBER] == []
    assert [mentions(s) for s in sends()] == [[str(MEMBER)]]
    recalls = actions(conn, "recall_group_msg")
    assert len(recalls) == 1
    assert recalls[0]["params"]["msg_seq"] == 21 and recalls[0]["params"]["msg_random"] == 1021
    mutes = actions(conn, "set_group_mute")
    assert [(m["params"]["target_uin"], m["params"]["duration_sec"]) for m in mutes] == [(MEMBER, 600)]
    assert mentions(sends()[0]) == [str(MEMBER)]
    assert "你的消息触发了本群禁言词" in texts(sends()[0])
    assert "10分钟" in texts(sends()[0])

    # Without msg_seq: only the mute, and the audit entry of the failure.
    fake.push(message("m-2", "买广告吗", MEMBER2))
    eventually(lambda: len(actions(conn, "set_group_mute")) >= 2, what="the second mute")

    # The audit entry is written after the mute and the prompt.
    def failed():
        logs = json.loads(settled_data(data).decode("utf-8")).get("logs") or []
        return [l for l in logs if l.get("action") == "监控动作失败"]

    eventually(failed, what="the audit entry of the failed recall")
    assert "消息缺少 msg_seq/msg_random，无法撤回" in failed()[-1]["detail"]["error"]
    assert len(actions(conn, "recall_group_msg")) == 1


def test_answers_menus_and_commands_first(program, workdir, make_fake):
    write_group(workdir, collections={
        "qa": [{"question": "你好", "match_type": "contains", "response": "本群的你好", "self_id": str(BOT),
                "groups": [str(GROUP)]}],
        "global-qa": [{"question": "你好", "match_type": "exact", "response": "全局的你好", "self_id": str(BOT)},
                      {"question": "禁言词", "response": "问答抢答", "self_id": str(BOT)}],
        "menu-management": [{"command": "规则菜单", "response": "一、不发广告", "enabled": True, "sort": 1, "permission": "普通成员",
                             "name": "规则"}],
    })
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("q-1", "你好", MEMBER))
    eventually(lambda: len(sends()) >= 1, what="the answer")
    assert texts(sends()[0]) == "全局的你好"  # exact beats containment
    fake.push(message("q-2", "你好啊", MEMBER))
    eventually(lambda: len(sends()) >= 2, what="the local answer")
    assert texts(sends()[1]) == "本群的你好"
    fake.push(message("q-3", " 规则菜单 ", MEMBER))
    eventually(lambda: len(sends()) >= 3, what="the menu")
    assert "一、不发广告" in texts(sends()[2])
    # A configured command never reaches the questions.
    fake.push(message("q-4", "查看禁言词", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 4, what="the command answer")
    # Nothing more for it: the same command's next answer follows.
    fake.push(message("q-5", "查看禁言词", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 5, what="the next command answer")
    assert texts(sends()[4]) == texts(sends()[3])
    assert len(sends()) == 5
    assert "问答抢答" not in texts(sends()[3])
    # Private chats meet only commands and menus. One member's private
    # messages are handled in order too.
    fake.push(private("p-1", "你好", MEMBER))
    fake.push(private("p-2", "规则菜单", MEMBER))
    fake.push(private("p-3", "规则菜单", MEMBER))
    eventually(lambda: len(actions(conn, "send_friend_msg")) >= 2, what="the private menus")
    friend = actions(conn, "send_friend_msg")
    assert len(friend) == 2 and all("一、不发广告" in texts(f) for f in friend)
    assert len(sends()) == 5


def test_blacklist_and_monitor_word_commands(program, workdir, make_fake):
    data = write_group(workdir, modules={"advertising": {"mute_minutes": 5}})
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("b-1", "加黑 123456#刷屏广告", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 1, what="the 加黑 answer")
    kicks = actions(conn, "kick_group_member")
    assert len(kicks) == 1
    assert str(kicks[0]["params"].get("target_uin", kicks[0]["params"].get("user_id"))) == "123456"
    assert "123456" in texts(sends()[0])
    fake.push(message("b-2", "加禁言词 刷单", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 2, what="the 加禁言词 answer")
    assert texts(sends()[1]) == "监控词已添加"
    doc = json.loads(settled_data(data).decode("utf-8"))
    lists = doc["items"]["lists"]
    assert [(r["values"]["qq"], r["values"]["note"], r["values"]["groups"]) for r in lists] == \
        [("123456", "刷屏广告", [str(GROUP)])]
    words = doc["items"]["advertising"]
    assert [(r["values"]["pattern"], r["values"]["action"], r["values"]["mute_seconds"]) for r in words] == \
        [("刷单", "mute", 300)]
    # The new word acts on the next message.
    fake.push(message("b-3", "刷单找我", MEMBER, seq=31))
    eventually(lambda: len(actions(conn, "set_group_mute")) >= 1, what="the new word's mute")
    assert actions(conn, "set_group_mute")[0]["params"]["duration_sec"] == 300


def test_console_off_fallback_commands_and_keyword_moderation(program, workdir, make_fake):
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN, web_admin={"enabled": False},
          moderation={"enabled": True, "forbidden_words": ["abc"], "mute_duration_seconds": 120,
                      "recall_message": True})
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("f-1", [text("禁言 "), at(MEMBER), text(" 10分钟")], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 1, what="the mute answer")
    assert [(m["params"]["target_uin"], m["params"]["duration_sec"]) for m in actions(conn, "set_group_mute")] \
        == [(MEMBER, 600)]
    assert texts(sends()[0]) == f"已禁言成员 {MEMBER} 10分钟"
    fake.push(message("f-2", f"禁言{MEMBER2} 1h30m", ADMIN, "admin"))
    fake.push(message("f-3", f"禁言{MEMBER2} 45000", ADMIN, "admin"))
    fake.push(message("f-4", f"禁言{MEMBER2} 5", MEMBER))
    eventually(lambda: len(sends()) >= 4, what="three more answers")
    assert [texts(s) for s in sends()[1:4]] == [f"已禁言成员 {MEMBER2} 90分钟", "单次禁言最长为 30 天",
                                                "只有群主、管理员或插件超级管理员可以执行此命令"]
    assert actions(conn, "set_group_mute")[-1]["params"]["duration_sec"] == 5400
    fake.push(message("f-5", "群管帮助", MEMBER))
    eventually(lambda: len(sends()) >= 5, what="the help")
    assert texts(sends()[4]).startswith("Quorlin群管命令\n群管帮助\n禁言 @成员 10分钟")
    # Keyword moderation: recalled and muted, never answered.
    fake.push(message("k-1", "XABCY", MEMBER, seq=41))
    eventually(lambda: len(actions(conn, "set_group_mute")) >= 3, what="the keyword mute")
    # Never answered: the next command's answer is the next send.
    fake.push(message("f-6", "群管帮助", MEMBER))
    eventually(lambda: len(sends()) >= 6, what="the help after the keyword")
    assert actions(conn, "recall_group_msg")[0]["params"]["msg_seq"] == 41
    assert actions(conn, "set_group_mute")[-1]["params"]["duration_sec"] == 120
    assert texts(sends()[5]) == texts(sends()[4])
    assert len(sends()) == 6
