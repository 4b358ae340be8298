"""Refusals of the command dispatcher and the custom menus in the running
program: a quoted command is refused only after the permission check passed;
a command no handler carries gets its fixed answer and one audit entry per
attempt; a menu answers a member without its permission, and an empty menu,
with their own texts."""

import json

from conftest import (actions, eventually, group_message, managed_record, row, settled_data, start_managed,
                      texts, write_data)
from fake_framework import Plan

TOKEN = "e2e-dispatch-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER = 31000, 32000, 33000

MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
                                {"user_id": MEMBER, "role": "member"}]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 3}]}


def write_group(workdir):
    items = {
        "group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER))],
        # A command word of an older version that no handler carries any more.
        "command-customization": [row(1, "command-customization", {
            "original_command": "旧版指令", "custom_command": "老指令", "permission": "普通成员", "enabled": True})],
        "menu-management": [
            row(2, "menu-management", {"command": "值班菜单", "permission": "副群主", "response": "值班表",
                                       "enabled": True}),
            row(3, "menu-management", {"command": "空白菜单", "permission": "普通成员", "response": " \n ",
                                       "enabled": True}),
        ],
    }
    return write_data(workdir, items)


def test_dispatch_and_menu_refusals(program, workdir, make_fake):
    data = write_group(workdir)
    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS, "get_group_list": GROUPS,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 900, "msg_random": 901}}})])
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    n = [0]

    def say(segments, user, role):
        n[0] += 1
        before = len(sends())
        fake.push(group_message(BOT, GROUP, f"d-{n[0]}", segments, user, role))
        eventually(lambda: len(sends()) > before, what=f"the answer to {segments}")
        return texts(sends()[before])

    quote = {"type": "reply", "data": {"id": "12345"}}
    mute = [quote, {"type": "text", "data": {"text": "禁言 "}}, {"type": "at", "data": {"qq": MEMBER}},
            {"type": "text", "data": {"text": " 10"}}]
    # Permission first: a member without it hears the permission refusal.
    assert say(mute, MEMBER, "member") == "本指令需要副群主或以上才能使用"
    assert say(mute, ADMIN, "admin") == "引用消息不作为指令参数，请单独发送完整指令"
    assert actions(conn, "set_group_mute") == []

    for _ in range(2):
        assert say("老指令", MEMBER, "member") == "该指令当前版本不可用，已记录到运行日志"

    def unimplemented():
        logs = json.loads(settled_data(data).decode("utf-8")).get("logs") or []
        return [l for l in logs if l.get("action") == "未实现指令"]

    eventually(lambda: len(unimplemented()) == 2, what="two audit entries 未实现指令")
    entry = unimplemented()[0]
    assert entry["module"] == "command-runtime"
    assert entry["detail"] == {"command": "旧版指令", "trigger": "老指令", "group_id": str(GROUP),
                               "sender_id": str(MEMBER)}

    assert say("值班菜单", MEMBER, "member") == "没有执行此菜单的权限"
    assert say(" 值班菜单 ", ADMIN, "admin") == "值班表"
    assert say("空白菜单", MEMBER, "member") == "该菜单内容为空，请先在后台填写菜单内容"
