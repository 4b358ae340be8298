"""查异常群成员 judges and names each entry of the framework's member list by
its QQ number as listed: a text listed twice is a repeat even when it is no
number, and two forms of one number ("020035" and 20035) are two entries,
neither marked."""

from conftest import eventually, start_managed
from fake_framework import Plan
from test_commands import ADMIN, BOT, OWNER, TOKEN, actions, message, texts, write_group

LISTED = [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
          {"user_id": "abc", "role": "member"}, {"user_id": "abc", "role": "member"},
          {"user_id": "020035", "role": "member"}, {"user_id": 20035, "role": "member"},
          {"user_id": 20078.0, "role": "member"}]


def test_abnormal_members_by_the_number_as_listed(program, workdir, make_fake):
    write_group(workdir)
    fake = make_fake([Plan(actions={"get_group_member_list": {"ok": True, "data": LISTED},
                                    "get_group_list": {"ok": True, "data": []},
                                    "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}})])
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    fake.push(message("a-1", "查异常群成员", ADMIN, "admin"))
    eventually(lambda: sends(), what="the answer to 查异常群成员")
    assert texts(sends()[-1]) == "异常群成员：\nabc：QQ号无效\nabc：QQ号无效、QQ号重复\n20078.0：QQ号无效"
