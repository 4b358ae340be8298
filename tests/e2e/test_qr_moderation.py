"""Group-card words and the speech policy in the running program: deputies
set them by command; with the group-message pipeline calling the steps, a
member whose card holds a forbidden word is muted without a prompt, a rename
is announced, and with 开启群禁言 every ordinary member who speaks is muted
for a minute (listed by 禁言列表 with its source) while admins speak freely."""

from conftest import actions, eventually, managed_record, row, start_managed, texts, write_data
from fake_framework import Plan

TOKEN = "e2e-moderation-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER, MEMBER2 = 31000, 32000, 33000, 33001
MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
                                {"user_id": MEMBER, "role": "member"}, {"user_id": MEMBER2, "role": "member"}]}


def write_group(workdir, modules):
    write_data(workdir, {"group-authorizations": [row(0, "group-authorizations",
                                                      managed_record(GROUP, BOT, OWNER, modules))]})


def message(msg_id, body, user, role="member", card="", seq=0):
    ev = {"post_type": "message", "message_type": "group", "self_id": BOT, "group_id": GROUP, "message_id": msg_id,
          "user_id": user, "sender": {"user_id": user, "role": role, "card": card},
          "message": [{"type": "text", "data": {"text": body}}]}
    if seq:
        ev["msg_seq"] = seq
        ev["msg_random"] = seq + 1000
    return ev


def start(program, workdir, make_fake):
    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    return fake, start_managed(program, workdir, fake, BOT, TOKEN)


def test_card_words_and_renames(program, workdir, make_fake):
    write_group(workdir, {"card-management": {"rename_notice": True, "mute_seconds": 0}})
    fake, _ = start(program, workdir, make_fake)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("m-1", "加名片词+ＶＸ", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 1, what="the word answer")
    assert texts(sends()[0]) == "名片违禁词已更新"

    fake.push(message("m-2", "大家好", MEMBER, card="小明"))
    fake.push(message("m-3", "大家好", MEMBER, card="加ｖｘ领红包", seq=3))
    eventually(lambda: actions(conn, "set_group_mute"), what="the card mute")
    mute = actions(conn, "set_group_mute")[0]["params"]
    assert mute["target_uin"] == MEMBER and mute["duration_sec"] == 600
    eventually(lambda: len(sends()) >= 2, what="the rename notice")
    # The group's events are handled in order: the mute list asked for
    # next is answered after whatever the renamed card brought.
    fake.push(message("l-1", "禁言列表", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 3, what="the mute list")
    got = [texts(a) for a in sends()]
    assert got[1:-1] == ["检测到群名片变更\nQQ：33000\n原名片：小明\n新名片：加ｖｘ领红包"]
    assert str(MEMBER) in got[-1]
    # An admin with a forbidden card is not examined.
    fake.push(message("m-4", "好", ADMIN, "admin", card="vx号"))
    fake.push(message("l-2", "禁言列表", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 4, what="the mute list after the admin")
    assert len(actions(conn, "set_group_mute")) == 1


def test_group_mute_for_every_speaker(program, workdir, make_fake):
    write_group(workdir, {})
    fake, _ = start(program, workdir, make_fake)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("m-1", "开启群禁言", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 1, what="the switch answer")
    assert texts(sends()[0]) == "全群发言禁言已开启"
    fake.push(message("m-2", "说话", ADMIN, "admin", seq=2))
    fake.push(message("m-3", "说话", MEMBER, seq=3))
    eventually(lambda: actions(conn, "set_group_mute"), what="the speech mute")
    mutes = actions(conn, "set_group_mute")
    assert [m["params"]["target_uin"] for m in mutes] == [MEMBER]
    assert mutes[0]["params"]["duration_sec"] == 60
    assert not actions(conn, "recall_group_msg")
    fake.push(message("m-4", "禁言列表", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 2, what="the mute list")
    assert "发言限制" in texts(sends()[1])

    fake.push(message("m-5", "开启针对撤回+33001", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 3, what="the target answer")
    assert texts(sends()[2]) == "针对撤回已开启：33001"
    fake.push(message("m-6", "关闭群禁言", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 4, what="the second switch answer")
    fake.push(message("m-7", "说话", MEMBER2, seq=7))
    eventually(lambda: actions(conn, "recall_group_msg"), what="the targeted recall")
    recall = actions(conn, "recall_group_msg")[0]["params"]
    assert recall["msg_seq"] == 7 and recall["msg_random"] == 1007
    assert len(actions(conn, "set_group_mute")) == 1
