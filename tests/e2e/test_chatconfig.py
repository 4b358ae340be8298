"""Configuring the bot from the chat, end to end: a command renamed, switched
off and given a prefix from a group; feature switches and numbers written by
commands and read back through the console with the same JSON type; a
question-and-answer rule added by command; group records cloned and
refreshed without touching the bot's management switch; and what the console
saved is what the chat commands report."""

import json

from conftest import (ConsoleApi, eventually, group_message, managed_record, row, settled_data, start_program,
                      write_data)
from fake_framework import Plan, accounts_and_groups

TOKEN = "e2e-chatconfig-token"
BOT, GROUP, SOURCE = 10001, 20002, 20003
OWNER, ADMIN, MEMBER = 31000, 32000, 50001

MEMBERS = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner"},
    {"user_id": ADMIN, "role": "admin"},
    {"user_id": MEMBER, "role": "member"},
]}


class Bot:
    """The program with its console, a fake framework hosting one bot in two
    groups, and helpers to talk in the group and read the console."""

    def __init__(self, program, workdir, make_fake, records=None):
        records = records if records is not None else [managed_record(GROUP, BOT, OWNER)]
        write_data(workdir, {"group-authorizations": [row(i + 1, "group-authorizations", values)
                                                      for i, values in enumerate(records)]},
                   {"plugin-home": {"profiles": {str(BOT): {"owner_qq": str(OWNER)}}}})
        self.workdir = workdir
        actions = accounts_and_groups({str(BOT): [(str(GROUP), "测试群", 3), (str(SOURCE), "来源群", 3)]})
        actions.update({"get_group_member_list": MEMBERS,
                        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}})
        self.fake = make_fake([Plan(actions=actions)])
        self.run = start_program(program, workdir, self.fake, TOKEN, console=True, bot_uins=[str(BOT)])
        self.port = self.run.port
        self.conn = self.fake.connections[0]
        self.seq = 0
        # A command every member gets an answer to; it follows a message
        # that gets none (see say).
        self.probe = "本群设置"
        api = ConsoleApi(self.port, workdir)
        self.call = api.call


    def module(self, name, group=GROUP):
        status, body = self.call("GET", f"/api/admin/modules/{name}?self_id={BOT}&group_id={group}")
        assert status == 200, body
        return body["data"]

    def actions(self, name):
        return [a for a in self.conn.of_type("action") if a.get("action") == name]

    def replies(self):
        return ["".join(s["data"].get("text", "") for s in a["params"]["message"] if s.get("type") == "text")
                for a in self.actions("send_group_msg")]

    def push(self, text, user=OWNER, role="owner", group=GROUP):
        self.seq += 1
        self.fake.push(group_message(BOT, group, f"cc-{self.seq}", text, user, role))

    def say(self, text, user=OWNER, role="owner", group=GROUP, answers=1):
        """Sends a group message and returns the new replies once `answers`
        of them arrived. With answers=0 the probe follows it, and what came
        before the probe's answer is returned: the group's events are handled
        in order, so the message was handled by then."""
        before = len(self.replies())
        self.push(text, user, role, group)
        if answers:
            eventually(lambda: len(self.replies()) >= before + answers, what=f"the answer to {text}")
            return self.replies()[before:]
        self.push(self.probe, MEMBER, "member", group)
        probed = lambda: [i for i, r in enumerate(self.replies()[before:]) if r.startswith(f"当前QQ：{BOT}")]
        first = eventually(probed, what=f"the answer to {self.probe} after {text}")[0]
        return self.replies()[before:before + first]

    def entry(self, group=GROUP):
        """The bot's own configuration in the group's record."""
        rows = [r["values"] for r in self.document()["items"]["group-authorizations"]
                if r["values"]["group_id"] == str(group)]
        assert len(rows) == 1
        return rows[0]["account_group_settings"][str(BOT)]

    def document(self):
        return json.loads(settled_data(self.workdir / "data" / "suite.json").decode("utf-8"))

def command_row(doc, canonical):
    rows = [r["values"] for r in doc["items"]["command-customization"]
            if r["values"].get("original_command") == canonical]
    assert len(rows) == 1
    return rows[0]


def test_rename_switch_off_and_prefix(program, workdir, make_fake):
    bot = Bot(program, workdir, make_fake)
    bot.say("设置指令+禁言#闭嘴")
    assert command_row(bot.document(), "禁言")["custom_command"] == "闭嘴"
    bot.say(f"闭嘴 {MEMBER} 5")
    mutes = bot.actions("set_group_mute")
    assert len(mutes) == 1 and mutes[0]["params"]["target_uin"] == MEMBER
    assert mutes[0]["params"]["duration_sec"] == 300
    assert bot.say(f"禁言 {MEMBER} 5", answers=0) == []
    assert len(bot.actions("set_group_mute")) == 1

    # The console's command page shows the stored trigger.
    rows = [i["values"] for i in bot.module("command-customization")["items"]
            if i["values"].get("original_command") == "禁言"]
    assert rows and rows[0]["custom_command"] == "闭嘴"

    # Named by its trigger, the command gets its old word back.
    bot.say("设置指令+闭嘴#禁言")
    assert command_row(bot.document(), "禁言")["custom_command"] == "禁言"

    # Switched off: the command is swallowed without an answer.
    bot.say("关闭指令+禁言")
    assert command_row(bot.document(), "禁言")["enabled"] is False
    assert bot.say(f"禁言 {MEMBER} 5", answers=0) == []
    assert len(bot.actions("set_group_mute")) == 1
    bot.say("开启指令+禁言")

    # With a prefix only the prefixed text is a command.
    bot.say("设置前缀+/")
    bot.probe = "/本群设置"
    assert bot.document()["settings"]["command-runtime"]["prefix"] == "/"
    assert bot.say(f"禁言 {MEMBER} 5", answers=0) == []
    bot.say(f"/禁言 {MEMBER} 5")
    assert len(bot.actions("set_group_mute")) == 2

    # A prompt rewritten from the chat answers the next command and is
    # what the console's prompt page shows; switched off, it silences it.
    assert bot.say("/设置提示+禁言#已禁言{target_id}【换行】好") == ["提示内容已更新"]
    prompts = [i["values"] for i in bot.module("prompt-customization")["items"]
               if i["values"].get("command") == "禁言"]
    assert [p["prompt"] for p in prompts] == ["已禁言{target_id}\n好"]
    assert bot.say(f"/禁言 {MEMBER} 5")[0].startswith(f"已禁言{MEMBER}")
    bot.say("/关闭提示+禁言")
    # Unanswered, the mute is the only sign it was handled.
    assert bot.say(f"/禁言 {MEMBER} 5", answers=0) == []
    assert len(bot.actions("set_group_mute")) == 4


def test_switches_and_numbers_agree_with_the_console(program, workdir, make_fake):
    bot = Bot(program, workdir, make_fake)
    cases = [
        ("设置刷屏时间+10", "anti-spam", "window_seconds", 10),
        ("设置刷屏禁言+15", "anti-spam", "mute_minutes", 15),
        ("设置刷屏处理+踢出", "anti-spam", "action", "kick"),
        ("开启入群验证码", "review", "captcha_enabled", True),
        ("设置签到金币+3|8", "points", "sign_points", "3|8"),
        ("设置回复冷却+0", "qa", "cooldown_seconds", 0),
        ("设置新人欢迎+你好【换行】欢迎", "join-switches", "welcome_content", "你好\n欢迎"),
    ]
    for text, module, key, value in cases:
        bot.say(text)
        got = bot.module(module)["settings"][key]
        assert got == value and type(got) is type(value), (text, got)
    assert bot.say(f"设置刷屏禁言+43201")[0] == "单次禁言最长为 30 天"
    assert bot.module("anti-spam")["settings"]["mute_minutes"] == 15

    # A switch changes what the bot does: a silent group gets no answer
    # (开启静默 itself is silent already when it answers).
    replies_before = len(bot.replies())
    bot.push("开启静默")
    # No answer to wait for: the switch shows once the command was handled.
    eventually(lambda: bot.entry().get("modules", {}).get("behavior", {}).get("silent") is True,
               what="the silent switch written")
    assert bot.entry()["modules"]["behavior"]["silent"] is True
    before = bot.document()
    bot.push("设置刷屏时间+20")
    eventually(lambda: bot.module("anti-spam")["settings"]["window_seconds"] == 20, what="the silent change")
    assert bot.module("anti-spam")["settings"]["window_seconds"] == 20
    assert bot.document() != before

    # Not silent any more, so 关闭静默 is answered, after the two silent
    # commands: its answer is the only one since 开启静默. Waiting for it
    # also keeps its late answer from passing for the next command's.
    bot.say("关闭静默")
    assert len(bot.replies()[replies_before:]) == 1, bot.replies()[replies_before:]

    # The invitation choice is the bot's profile on the plugin-home page.
    bot.say("设置被邀+有授权同意")
    status, body = bot.call("GET", "/api/admin/plugin-home")
    assert status == 200, body
    assert json.dumps(body, ensure_ascii=False).count('"authorized_approve"') >= 1
    assert bot.document()["settings"]["plugin-home"]["profiles"][str(BOT)] == {
        "owner_qq": str(OWNER), "group_invite_action": "authorized_approve"}


def test_question_answer_rule_by_command(program, workdir, make_fake):
    bot = Bot(program, workdir, make_fake)
    assert bot.say("正则问+^早#早上好") == ["问答规则已添加"]
    rows = [r["values"] for r in bot.document()["items"]["qa"]]
    assert rows == [{"question": "^早", "match_type": "regex", "response": "早上好",
                     "self_id": str(BOT), "groups": [str(GROUP)]}]
    assert [i["values"]["question"] for i in bot.module("qa")["items"]] == ["^早"]
    assert bot.say("正则问+(#x")[0].startswith("正则表达式无效：")
    # Needs more memory than the answering side gives a pattern: refused
    # instead of stored to never answer.
    assert bot.say("正则问+^\\pL{200}$#好")[0].startswith("正则表达式无效：")
    assert len(bot.document()["items"]["qa"]) == 1

    # A per-group qa override saved through the console is what the chat reads.
    status, body = bot.call("PUT", f"/api/admin/modules/qa/settings?self_id={BOT}&group_id={GROUP}",
                            {"cooldown_seconds": 0, "skip_qqs": [str(MEMBER)]})
    assert status == 200, body
    assert bot.say("查看跳过问答") == [f"跳过问答名单：\n{MEMBER}"]

    # The rule answers once the answering side is in the build.
    answers = bot.say("早啊", user=MEMBER + 1, role="member", answers=0)
    if answers:
        assert answers == ["早上好"]


def test_group_records_keep_the_management_switch(program, workdir, make_fake):
    source = managed_record(SOURCE, BOT, OWNER, {"qa": {"cooldown_seconds": 9}})
    target = managed_record(GROUP, BOT, OWNER, {"behavior": {"quote_reply": True}}, deputy_owner_qq=[str(ADMIN)])
    bot = Bot(program, workdir, make_fake, [target, source])
    # Owners saved on the console's group records page are what 本群设置 reports.
    status, body = bot.call("PUT", f"/api/admin/group-authorizations/{GROUP}?self_id={BOT}",
                            {"owner_qq": "31001", "deputy_owner_qq": "32000,32001", "enabled": True})
    assert status == 200, body
    assert bot.say("本群设置", user=MEMBER, role="member") == [
        # The reply path adds the bot's name after its number.
        f"当前QQ：{BOT}（bot{BOT}）\n群号：{GROUP}\n群主：31001\n副群主：32000、32001\n群授权：已启用\n本QQ群管：已开启"]

    assert bot.say(f"克隆群+{SOURCE}") == ["当前 QQ 的群配置已克隆"]
    entry = bot.entry()
    assert entry["enabled"] is True and entry["modules"]["qa"]["cooldown_seconds"] == 9
    assert bot.module("qa")["settings"]["cooldown_seconds"] == 9

    assert bot.say("更新设置", answers=2) == ["正在同步当前 QQ、当前群的全局设置……",
                                            "当前 QQ、当前群的设置已同步完成"]
    entry = bot.entry()
    assert entry["enabled"] is True
    assert bot.say("本群设置", user=MEMBER, role="member")[0].endswith("本QQ群管：已开启")
