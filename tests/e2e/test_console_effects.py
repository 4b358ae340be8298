"""What the operator saves in the console is what the group handlers do next:
settings saved for one group through the console API change how the bot
answers a member's command, end to end (http.client against the real
program, the group's messages through the fake framework)."""

import signal

import pytest

from conftest import ConsoleApi, eventually, start_program
from fake_framework import Plan, accounts_and_groups
from test_commands import ADMIN, BOT, GROUP, MEMBER, MEMBER2, MEMBERS, actions, at, message, text, texts, write_group

TOKEN = "e2e-console-effects-token"


class Console:
    def __init__(self, program, workdir, make_fake):
        acts = accounts_and_groups({str(BOT): [(str(GROUP), "测试群", 5)]})
        acts.update({"get_group_member_list": MEMBERS,
                     "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}})
        self.fake = make_fake([Plan(actions=acts)])
        self.run = start_program(program, workdir, self.fake, TOKEN, console=True, bot_uins=[str(BOT)])
        self.port = self.run.port
        self.conn = self.fake.connections[0]
        api = ConsoleApi(self.port, workdir)
        self.call = api.call


    def sends(self):
        return actions(self.conn, "send_group_msg")

    def say(self, msg_id, segments, user, role="member"):
        """Pushes one group message and waits for the bot's next answer."""
        before = len(self.sends())
        self.fake.push(message(msg_id, segments, user, role))
        eventually(lambda: len(self.sends()) > before, what=f"the answer to {msg_id}")
        return texts(self.sends()[-1])

    def close(self):
        self.run.signal(signal.SIGTERM)
        assert self.run.wait() == 0


@pytest.fixture
def console(program, workdir, make_fake):
    write_group(workdir)
    c = Console(program, workdir, make_fake)
    yield c
    c.close()


SCOPE = f"?self_id={BOT}&group_id={GROUP}"


def test_group_settings_saved_in_the_console_drive_the_handlers(console):
    # Before: no cool-down, the default warning threshold of 3.
    console.say("a-1", [text("禁言 "), at(MEMBER), text(" 1")], ADMIN, "admin")
    console.say("a-2", [text("禁言 "), at(MEMBER), text(" 1")], ADMIN, "admin")
    assert len(actions(console.conn, "set_group_mute")) == 2

    # The operator switches the group's cool-down on.
    status, body = console.call("PUT", f"/api/admin/modules/command-cooldown/settings{SCOPE}",
                                {"enabled": True, "seconds": 60})
    assert status == 200, body
    status, body = console.call("GET", f"/api/admin/modules/command-cooldown{SCOPE}")
    assert status == 200 and body["data"]["settings"]["seconds"] == 60, body
    console.say("b-1", [text("禁言 "), at(MEMBER), text(" 1")], ADMIN, "admin")
    answer = console.say("b-2", [text("禁言 "), at(MEMBER), text(" 1")], ADMIN, "admin")
    assert answer.startswith("指令冷却中，请 ") and answer.endswith(" 秒后再试"), answer
    assert len(actions(console.conn, "set_group_mute")) == 3

    # ...and makes the first warning punish, with a 7-minute mute.
    status, body = console.call("PUT", f"/api/admin/modules/advertising/settings{SCOPE}",
                                {"warning_threshold": 1, "warning_mute_minutes": 7})
    assert status == 200, body
    console.say("c-1", [text("警告 "), at(MEMBER2)], ADMIN, "admin")
    mutes = actions(console.conn, "set_group_mute")
    assert len(mutes) == 4
    assert mutes[-1]["params"]["target_uin"] == MEMBER2
    assert mutes[-1]["params"]["duration_sec"] == 420

    # Switching the cool-down off again in the console lifts it at once.
    status, body = console.call("PUT", f"/api/admin/modules/command-cooldown/settings{SCOPE}", {"enabled": False})
    assert status == 200, body
    console.say("d-1", [text("禁言 "), at(MEMBER), text(" 1")], ADMIN, "admin")
    assert len(actions(console.conn, "set_group_mute")) == 5


def test_rows_saved_in_the_console_drive_the_handlers(console):
    # A renamed trigger and a changed prompt, saved as rows.
    status, body = console.call("POST", "/api/admin/modules/command-customization/items",
                                {"original_command": "禁言", "custom_command": "闭嘴", "permission": "副群主",
                                 "enabled": True, "group_id": "ignored"})
    assert status == 200, body
    assert body["data"]["values"]["scope"] == "全局" and "group_id" not in body["data"]["values"]
    # The shipped 禁言 prompt is a row of its own: the operator edits it.
    status, body = console.call("GET", "/api/admin/modules/prompt-customization")
    assert status == 200, body
    row = next(i for i in body["data"]["items"] if i["values"].get("command") == "禁言")
    status, body = console.call("PUT", f"/api/admin/modules/prompt-customization/items/{row['id']}",
                                {"command": "禁言", "prompt": "已让 {对方QQ} 安静 {禁言时间}", "enabled": True})
    assert status == 200, body
    answer = console.say("r-1", [text("闭嘴 "), at(MEMBER), text(" 2")], ADMIN, "admin")
    mutes = actions(console.conn, "set_group_mute")
    assert mutes[-1]["params"]["target_uin"] == MEMBER and mutes[-1]["params"]["duration_sec"] == 120
    assert "安静 2分钟" in answer, answer

    # A conflicting trigger is refused and changes nothing.
    status, body = console.call("POST", "/api/admin/modules/command-customization/items",
                                {"original_command": "解禁", "custom_command": "闭嘴"})
    assert (status, body["message"]) == (409, "新指令已被其他指令使用")


def test_console_task_clock_reads_its_own_forms(console):
    # Any two decimal parts; the row keeps the "HH:MM" the chat side writes too.
    status, body = console.call("POST", f"/api/admin/modules/scheduled/items{SCOPE}",
                                {"task_type": "scheduled", "schedule": "+8:016", "content": "早上好"})
    assert status == 200, body
    assert (body["data"]["values"]["schedule"], body["data"]["values"]["name"]) == ("08:16", "08:16")
    for schedule, refusal in (("8点16", "执行时间格式应为 8时16分 或 08:16"),
                              ("8:60", "执行时间必须在 00:00 到 23:59 之间")):
        status, body = console.call("POST", f"/api/admin/modules/scheduled/items{SCOPE}",
                                    {"task_type": "scheduled", "schedule": schedule, "content": "x"})
        assert (status, body["message"]) == (400, refusal)
    assert "08:16" in console.say("t-1", [text("查看任务")], ADMIN, "admin")


def test_list_rows_scoped_and_concurrent(console):
    import threading

    # Eight operators post the same black-list entry at once: one row.
    results = []

    def post():
        results.append(console.call("POST", f"/api/admin/modules/lists/items{SCOPE}",
                                    {"qq": str(MEMBER2), "list_type": "black", "note": "spam"})[0])

    threads = [threading.Thread(target=post) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [200] + [409] * 7
    status, body = console.call("GET", f"/api/admin/modules/lists{SCOPE}")
    assert status == 200, body
    rows = body["data"]["items"]
    assert len(rows) == 1 and rows[0]["values"]["qq"] == str(MEMBER2)
    assert rows[0]["values"]["groups"] == [str(GROUP)] and rows[0]["values"]["self_id"] == str(BOT)

    # A bot the framework does not list is refused; the row goes by DELETE.
    status, body = console.call("DELETE", f"/api/admin/modules/lists/items/{rows[0]['id']}?self_id=10009")
    assert (status, body["message"]) == (400, "当前 QQ 不在框架账号列表中")
    status, body = console.call("DELETE", f"/api/admin/modules/lists/items/{rows[0]['id']}{SCOPE}")
    assert status == 200 and body["data"] is True
    status, body = console.call("GET", f"/api/admin/modules/lists{SCOPE}")
    assert body["data"]["items"] == []


def test_inactive_member_action_over_http(console):
    path = f"/api/admin/modules/inactive-members/execute{SCOPE}"
    status, body = console.call("POST", path, {"action": "query", "days": 30, "limit": 10})
    assert status == 200, body
    data = body["data"]
    # Nobody in the list ever spoke; the owner and the admins are left out.
    assert data["count"] == 2 and data["days"] == 30 and data["limit"] == 10
    assert sorted(i["qq"] for i in data["items"]) == sorted([str(MEMBER), str(MEMBER2)])
    assert data["message"] == "共找到 2 名连续 30 天未发言的普通成员"

    status, body = console.call("POST", path, {"action": "cleanup", "limit": 1})
    assert status == 200 and body["data"]["requires_confirmation"] is True, body
    assert actions(console.conn, "kick_group_member") == []
    status, body = console.call("POST", path, {"action": "cleanup", "limit": 1, "confirmed": True})
    assert status == 200, body
    assert body["data"]["success"] == 1 and body["data"]["failed"] == 0
    assert len(actions(console.conn, "kick_group_member")) == 1

    status, body = console.call("POST", path, {"action": "query", "days": 4000})
    assert (status, body["message"]) == (400, "查未发言格式：天数 1-3650，人数 1-50")
    status, body = console.call("POST", path, {"action": "notify", "limit": 2})
    assert status == 200 and body["data"]["sent"] is True, body
    sent = console.sends()[-1]["params"]["message"]
    assert texts(console.sends()[-1]).startswith("以下成员已长时间未发言，请及时参与群聊")
    assert sum(1 for s in sent if s.get("type") == "at") == 2
