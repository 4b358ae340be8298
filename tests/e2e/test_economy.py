"""The group economy in the running program: 签到 answers with the avatar
and the 签到 prompt once a day; a balance query; buying a good sends the card
privately (and still debits when the private send fails); a title the
framework refuses costs nothing; 打劫 and 猜拳 answer consistently with the
balances; 我的状态 and 更新日志."""

import re

from conftest import eventually, managed_record, row, start_managed, texts, write_data
from fake_framework import Plan

TOKEN = "e2e-economy-token"
BOT, GROUP = 10001, 20002
OWNER, MEMBER, MEMBER2 = 31000, 33000, 33001

MEMBERS = {"ok": True, "data": [
    {"user_id": OWNER, "role": "owner"},
    {"user_id": MEMBER, "role": "member"},
    {"user_id": MEMBER2, "role": "member"},
    {"user_id": BOT, "role": "admin"},
]}
GROUPS = {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 4}]}


def write_group(workdir):
    modules = {
        "points": {"sign_in": True, "sign_points": "5", "title_cost": 30},
        "points-store": {"enabled": True},
        "entertainment": {"enabled": True, "cooldown_seconds": 0},
    }
    record = managed_record(GROUP, BOT, OWNER, modules)
    scope = {"self_id": str(BOT), "group_id": str(GROUP)}
    items = {
        "group-authorizations": [row(1, "group-authorizations", record)],
        "coin-ledger": [row(2, "coin-ledger", {**scope, "qq": str(MEMBER2), "coins": 100})],
        "points-ledger": [row(3, "points-ledger", {**scope, "qq": str(MEMBER), "points": 5}),
                          row(4, "points-ledger", {**scope, "qq": str(MEMBER2), "points": 5})],
        "points-store": [row(5, "points-store", {
            "self_id": str(BOT), "groups": [str(GROUP)], "display_id": 1, "name": "会员月卡", "price": 20,
            "cards": ["CODE-A", "CODE-B"], "card_count": 2, "enabled": True})],
    }
    # The one-time copy of points into coins has run already.
    write_data(workdir, items, migrations={"points_to_coins_v1": True})


def message(msg_id, text, user, role="member"):
    return {"post_type": "message", "message_type": "group", "self_id": BOT, "group_id": GROUP,
            "message_id": msg_id, "user_id": user, "sender": {"user_id": user, "role": role, "nickname": f"n{user}"},
            "message": [{"type": "text", "data": {"text": text}}]}


class Economy:
    def __init__(self, program, workdir, make_fake, friend_results, title_result):
        write_group(workdir)
        acts = {
            "get_group_member_list": MEMBERS, "get_group_list": GROUPS,
            "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
            "upload_group_image": {"ok": True, "data": {"type": "image", "data": {"file_id": "avatar-1"}}},
            "send_friend_msg": lambda _frame: friend_results.pop(0) if friend_results else {"ok": True, "data": None},
            "set_group_special_title": title_result,
        }
        self.fake = make_fake([Plan(actions=acts)])
        self.run = start_managed(program, workdir, self.fake, BOT, TOKEN)
        self.conn = self.fake.connections[0]
        self.n = 0

    def actions(self, name):
        return [a for a in self.conn.of_type("action") if a.get("action") == name]

    def say(self, text, user=MEMBER, role="member", replies=1):
        """Sends a group message and waits for `replies` more group sends; returns their texts."""
        before = len(self.actions("send_group_msg"))
        self.n += 1
        self.fake.push(message(f"e-{self.n}", text, user, role))
        eventually(lambda: len(self.actions("send_group_msg")) >= before + replies, what=text)
        return [texts(a) for a in self.actions("send_group_msg")[before:before + replies]]

def test_sign_in_balance_and_goods(program, workdir, make_fake):
    friend_results = [{"ok": True, "data": None}, {"ok": False, "error": "不是好友"}]
    eco = Economy(program, workdir, make_fake, friend_results, {"ok": False, "error": "机器人不是群主"})
    # 签到: the avatar goes up first, then the prompt with the award.
    first = eco.say("签到")[0]
    assert len(eco.actions("upload_group_image")) == 1
    assert "签到成功" in first and "获得金币：5" in first and "当前金币：5" in first, first
    assert eco.say("签到") == ["今天已经签到过了"]

    # Balance queries: the member's own, and the owner's look at a member.
    assert eco.say("我的签到") == ["签到状态：今日已签到\n当前金币：5\n当前馒头：0"]
    # (The send path adds a known member's name after the number.)
    assert eco.say(f"查看馒头 {MEMBER}", OWNER, "owner") == [f"QQ：{MEMBER}（n{MEMBER}）\n馒头余额：0"]

    # Buying a good: the card goes out privately, the group hears the receipt.
    assert eco.say("兑换商品+1", MEMBER2) == ["兑换成功：会员月卡\n已扣除 20 金币，剩余 80 金币\n卡密已私发，请注意查收"]
    friend = eco.actions("send_friend_msg")
    assert len(friend) == 1
    assert friend[0]["params"]["user_id"] == MEMBER2
    assert texts(friend[0]) == "商品兑换卡密\n商品：[1] 会员月卡\n消耗：20 金币\n卡密：CODE-A"
    # A failing private send still completes the purchase.
    receipt = eco.say("兑换商品 1", MEMBER2)[0]
    assert receipt == "兑换成功：会员月卡\n已扣除 20 金币，剩余 60 金币\n卡密私发失败，请私聊机器人发送“重发兑换”"
    assert eco.say("兑换商品 1", MEMBER2) == ["兑换失败：商品卡密库存不足"]

    # A title the framework refuses leaves the coins as they were.
    refused = eco.say("兑换头衔+大佬", MEMBER2)[0]
    assert refused.startswith("兑换失败，金币已退回："), refused
    assert len(eco.actions("set_group_special_title")) == 1
    assert eco.say("我的签到", MEMBER2) == ["签到状态：今日未签到\n当前金币：60\n当前馒头：0"]


def test_games_status_and_changelog(program, workdir, make_fake):
    eco = Economy(program, workdir, make_fake, [], {"ok": True, "data": None})
    answer = eco.say("猜拳+石头")[0]
    m = re.fullmatch(r"你出石头，我出(石头|剪刀|布)，(平局|你赢了|你输了)", answer)
    assert m, answer
    expected = {"石头": "平局", "剪刀": "你赢了", "布": "你输了"}[m.group(1)]
    assert m.group(2) == expected

    # One point moves one way or the other; the total stays 10.
    robbed = eco.say(f"打劫 {MEMBER2}")[0]
    won = re.fullmatch(rf"打劫成功，从 {MEMBER2} 获得 1 积分；你的积分：(\d+)，对方积分：(\d+)", robbed)
    lost = re.fullmatch(rf"打劫失败，向 {MEMBER2} 赔付 1 积分；你的积分：(\d+)，对方积分：(\d+)", robbed)
    assert won or lost, robbed
    mine, theirs = (int(x) for x in (won or lost).groups())
    assert (mine, theirs) == ((6, 4) if won else (4, 6))
    assert eco.say(f"打劫 {MEMBER}") == ["格式：打劫+QQ，或打劫 @成员；不能打劫自己或机器人"]

    status = eco.say("我的状态")[0].split("\n")
    assert status[:5] == ["我的状态", "====== 基本信息 ======", f"用户：@n{MEMBER}", f"QQ：{MEMBER}", "身份：普通成员"]
    assert "框架连接：正常" in status
    assert "机器人权限：副群主" in status
    assert "本群群管：已启用" in status
    assert status[-4:] == ["馒头余额：0", "金币余额：0", "签到次数：0", "有效邀请：0"]

    assert eco.say("更新日志") == ["Quorlin群管更新日志\n版本：1.01\n1. 保留本地分群开关和群管理配置\n"
                                 "2. 完成框架账号、群管、撤回、禁言、定时任务及菜单自定义运行链"]
