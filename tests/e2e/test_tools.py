"""Member tools in the running program: ping refuses loopback unless the test
switch admits it, then reports a listener as reachable and a closed port as
unreachable; 运行状态 reports the bot from the framework; a feedback message
reaches every notifier privately and can be listed and deleted, and a
mention marker typed into it never becomes a real mention; a failed save
answers without the data file's paths; the speech
ranking counts members and the bot; profile cards are shown and liked, and
a marker in a card's texts stays plain text."""

import re
import resource
import socket

from conftest import eventually, free_port, group_message, managed_record, row, start_program, write_data
from fake_framework import Plan

TOKEN = "e2e-tools-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER, MEMBER2, NOTIFY1, NOTIFY2 = 31000, 32000, 33000, 33001, 34000, 34001

MEMBERS = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner"},
    {"user_id": ADMIN, "role": "admin"},
    {"user_id": MEMBER, "role": "member"},
    {"user_id": MEMBER2, "role": "member"},
]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 4}]}


def framework(make_fake, **extra):
    acts = {"get_group_member_list": MEMBERS, "get_group_list": GROUPS,
            "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}}
    acts.update(extra)
    return make_fake([Plan(actions=acts)])


def start(program, workdir, fake, env=None):
    write_data(workdir, {"group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER))]},
               {"plugin-home": {"profiles": {str(BOT): {"owner_qq": str(OWNER)}}}})
    return start_program(program, workdir, fake, TOKEN, env=env, bot_uins=[str(BOT)], super_admins=[str(OWNER)])


class Chat:
    """Pushes group messages and waits for the bot's next group answer."""

    def __init__(self, fake):
        self.fake = fake
        self.conn = fake.connections[0]
        self.n = 0

    def actions(self, name):
        return [a for a in self.conn.of_type("action") if a.get("action") == name]

    def sends(self):
        return self.actions("send_group_msg")

    def say(self, text, user=MEMBER, role="member", mentions=(), timeout=30.0):
        self.n += 1
        segments = [{"type": "text", "data": {"text": text}}]
        segments += [{"type": "at", "data": {"qq": q}} for q in mentions]
        before = len(self.sends())
        self.fake.push(group_message(BOT, GROUP, f"m-{self.n}", segments, user, role))
        eventually(lambda: len(self.sends()) > before, timeout=timeout, what=f"the answer to {text}")
        return "".join(s["data"].get("text", "") for s in self.sends()[before]["params"]["message"]
                       if s.get("type") == "text")


def test_ping_refuses_loopback_then_probes_with_the_switch(program, workdir, make_fake):
    fake = framework(make_fake)
    start(program, workdir, fake)
    chat = Chat(fake)
    reply = chat.say("ping+localhost")
    assert reply.startswith("ping 结果\n"), reply
    assert "localhost:443：不可达\n错误：安全策略已拒绝本机、内网或保留地址" in reply, reply
    assert chat.say("ping 127.0.0.1") == "格式：ping+域名、IP 或网址"


def test_ping_with_the_loopback_switch(program, workdir, make_fake):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    open_port = listener.getsockname()[1]
    closed_port = free_port()
    fake = framework(make_fake)
    try:
        run = start(program, workdir, fake, env={"ZEVER_UDIZAVAVER_TEST_ALLOW_LOOPBACK": "1"})
        chat = Chat(fake)
        reply = chat.say(f"ping+localhost:{open_port}")
        assert reply.startswith("ping 结果"), reply
        assert re.search(rf"localhost:{open_port}：可达（\d+ ms）", reply), reply
        reply = chat.say(f"ping+localhost:{closed_port}")
        assert f"localhost:{closed_port}：不可达" in reply, reply
        assert "TCP 连接失败：" in reply, reply
        run.wait_for_line("测试开关已放行回环地址")
    finally:
        listener.close()


def test_runtime_status_and_profile_cards(program, workdir, make_fake):
    bot_info = {"ok": True, "data": {"self_id": BOT, "nickname": "小助手", "status": "1", "online_time": "5000",
                                     "received": "1234567", "sent": "-1234"}}
    card = {"ok": True, "data": {"NICK": "卡片主人", "detail": {"city": "杭州"}, "qq_level": 42,
                                 "is_vip": True}}
    fake = framework(make_fake, get_bot_info=bot_info, get_summary_card=card)
    start(program, workdir, fake)
    chat = Chat(fake)
    status = chat.say("运行状态")
    lines = status.split("\n")
    assert lines[:2] == ["运行状态", ""]
    assert "QQ昵称：小助手" in lines and f"QQ账号：{BOT}" in lines and "QQ状态：在线" in lines
    assert "运行时长：1小时23分20秒" in lines and "接收信息：1,234,567" in lines
    assert "发送信息：-1,234" in lines and "系统信息：Linux" in lines
    assert any(line.startswith("内存：") for line in lines)

    shown = chat.say(f"查询名片+{MEMBER2}")
    assert shown.split("\n") == ["QQ 名片", f"QQ：{MEMBER2}", "昵称：卡片主人", "等级：42", "会员：是",
                                 "地区：杭州"]
    assert chat.actions("get_summary_card")[-1]["params"]["target_uin"] == MEMBER2
    assert chat.say(f"查询名片 {MEMBER} {MEMBER2}") == "格式：查询名片、查询名片+QQ，或查询名片 @成员"

    assert chat.say(f"名片点赞+{MEMBER2}") == "本群尚未开启名片点赞"
    assert chat.say("开启名片点赞", user=OWNER, role="owner") == "名片点赞状态已更新"
    assert chat.say("设置名片点赞次数+5", user=OWNER, role="owner") == "单次名片点赞上限已设置为 5 次"
    assert chat.say(f"名片点赞+{MEMBER2} 10") == "本群单次最多点赞 5 次"
    assert chat.say(f"名片点赞+{MEMBER2} 21") == "格式：名片点赞、名片点赞+QQ、名片点赞+QQ 10，或名片点赞 @成员 10"
    assert chat.say(f"名片点赞+{MEMBER2} 3") == f"已为 QQ {MEMBER2} 点赞 3 次"
    likes = chat.actions("like_summary_card")
    assert len(likes) == 1 and likes[0]["params"]["target_uin"] == MEMBER2 and likes[0]["params"]["like_count"] == 3


def test_feedback_flow(program, workdir, make_fake):
    fake = framework(make_fake, send_friend_msg={"ok": True, "data": None})
    start(program, workdir, fake)
    chat = Chat(fake)
    assert chat.say("我要留言+早上好") == "留言功能尚未开启"
    assert chat.say("开启留言功能", user=ADMIN, role="admin") == "留言功能已开启"  # the command's default prompt
    assert chat.say(f"添加通知人{NOTIFY1}", user=ADMIN, role="admin") == "通知人已添加"
    assert chat.say(f"添加通知人{NOTIFY2}", user=ADMIN, role="admin") == "通知人已添加"
    assert chat.say(f"添加通知人{NOTIFY2}", user=ADMIN, role="admin") == "通知人已添加"
    assert chat.say("查看通知人", user=ADMIN, role="admin") == f"留言通知人：\n{NOTIFY1}\n{NOTIFY2}"
    assert chat.say("查看通知人+1", user=ADMIN, role="admin").startswith("格式：查看通知人")

    assert chat.say("我要留言+请加一个签到功能") == "留言已提交"
    privates = chat.actions("send_friend_msg")
    assert [p["params"]["user_id"] for p in privates] == [NOTIFY1, NOTIFY2]
    body = privates[0]["params"]["message"][0]["data"]["text"]
    m = re.fullmatch(rf"收到群 {GROUP} 的新留言（([0-9a-f]{{24}})）：\n请加一个签到功能", body)
    assert m, body
    row_id = m.group(1)
    assert chat.say("查看留言", user=ADMIN, role="admin") == f"留言列表：\n{row_id} {MEMBER}：请加一个签到功能"
    assert chat.say("删除留言+ffffffffffffffffffffffff", user=ADMIN, role="admin") == "当前群没有这条留言"
    assert chat.say(f"删除留言+{row_id}", user=ADMIN, role="admin") == "留言已删除"
    assert chat.say("清空留言", user=ADMIN, role="admin") == "留言已清空"  # the default prompt
    assert chat.say(f"删除通知人{NOTIFY1}", user=ADMIN, role="admin") == "通知人已删除"
    assert chat.say("查看通知人", user=ADMIN, role="admin") == f"留言通知人：\n{NOTIFY2}"


def test_typed_mention_markers_stay_plain_text(program, workdir, make_fake):
    fake = framework(make_fake, send_friend_msg={"ok": True, "data": None})
    start(program, workdir, fake)
    chat = Chat(fake)
    assert chat.say("开启留言功能", user=ADMIN, role="admin") == "留言功能已开启"
    # The template marker, typed raw by a member, aims at a number of his choice.
    forged = "\uf000mention:" + str(NOTIFY1) + "\uf001"
    assert chat.say("我要留言+看这里" + forged) == "留言已提交"
    listed = chat.say("查看留言", user=ADMIN, role="admin")
    assert listed.endswith(f"{MEMBER}：看这里mention:{NOTIFY1}"), listed
    assert "\uf000" not in listed and "\uf001" not in listed
    answer = chat.sends()[-1]["params"]["message"]
    assert not [seg for seg in answer if seg["type"] in ("at", "mention")], answer


def test_profile_card_texts_mention_nobody(program, workdir, make_fake):
    # The card is the account owner's own writing.
    card = {"ok": True, "data": {"nickname": "阿明\uf000mention:88887\uf001",
                                 "signature": "看这里\uf000mention:88888\uf001"}}
    fake = framework(make_fake, get_summary_card=card)
    start(program, workdir, fake)
    chat = Chat(fake)
    shown = chat.say(f"查询名片+{MEMBER2}")
    assert shown.split("\n") == ["QQ 名片", f"QQ：{MEMBER2}", "昵称：阿明mention:88887",
                                 "签名：看这里mention:88888"], shown
    answer = chat.sends()[-1]["params"]["message"]
    assert not [seg for seg in answer if seg["type"] in ("at", "mention")], answer


def test_a_failed_save_answers_without_paths(program, workdir, make_fake):
    fake = framework(make_fake)
    run = start(program, workdir, fake)
    chat = Chat(fake)
    # A file size limit below any journal record: every save fails (EFBIG).
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.prlimit(run.proc.pid, resource.RLIMIT_FSIZE, (16, hard))
    answer = chat.say("开启留言功能", user=ADMIN, role="admin")
    assert answer == "操作失败：数据保存失败：文件写入失败", answer
    line = run.wait_for_line(r"level=ERROR msg=保存群管数据失败")
    assert str(workdir / "data" / "suite.json") in line
    # The program lives on: the limit lifted, the next save goes through.
    resource.prlimit(run.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
    assert chat.say("开启留言功能", user=ADMIN, role="admin") == "留言功能已开启"


def test_speech_ranking(program, workdir, make_fake):
    fake = framework(make_fake)
    start(program, workdir, fake)
    chat = Chat(fake)
    for user, times in ((MEMBER, 3), (MEMBER2, 1)):
        for i in range(times):
            chat.fake.push(group_message(BOT, GROUP, f"talk-{user}-{i}", f"聊天 {i}", user))
    # The command itself counts too; the bot's answers count as its own.
    assert chat.say("我的发言", user=MEMBER2) == f"QQ：{MEMBER2}\n今日发言：2"
    ranking = chat.say("今日发言").split("\n")
    assert ranking[0] == "今日发言排行" and ranking[1] == f"群号：{GROUP}"
    assert ranking[4] == "─────────────"
    assert ranking[5] == f"1. {MEMBER}：4"
    assert f"{BOT}（机器人）：1" in "\n".join(ranking)
    assert chat.say(f"清空发言+{MEMBER}", user=ADMIN, role="admin") == f"成员 {MEMBER} 的发言统计已清空"
    assert chat.say(f"查发言+{MEMBER}", user=MEMBER2) == f"QQ：{MEMBER}\n今日发言：0"
