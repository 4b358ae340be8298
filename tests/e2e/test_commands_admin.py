"""Group administration commands that reach many members: 一键解禁 unmutes
every member below the actor, 召唤管理 mentions the owner and the admins,
召唤全体 mentions everybody, 通知 mentions one member."""

from conftest import eventually, start_managed
from test_commands import (ADMIN, ADMIN2, BOT, MEMBER, MEMBER2, OWNER, TOKEN, actions, framework, message, text,
                           write_group)


def test_unmute_all_and_summons(program, workdir, make_fake):
    write_group(workdir)
    fake = framework(make_fake)
    start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    fake.push(message("u-1", "一键解禁", OWNER, "owner"))
    eventually(lambda: len(sends()) >= 1, what="the unmute-all answer")
    unmuted = sorted(a["params"]["target_uin"] for a in actions(conn, "set_group_mute"))
    assert unmuted == sorted([ADMIN, ADMIN2, MEMBER, MEMBER2])
    assert all(a["params"]["duration_sec"] == 0 for a in actions(conn, "set_group_mute"))

    fake.push(message("s-1", "召唤管理+开会", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 2, what="the summons")
    segs = sends()[1]["params"]["message"]
    ats = [int(s["data"].get("uin", s["data"].get("qq"))) for s in segs if s.get("type") == "at"]
    assert ats == [OWNER, ADMIN, ADMIN2], segs
    assert segs[-1] == {"type": "text", "data": {"text": "开会"}}

    fake.push(message("s-2", "召唤全体+集合", ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 3, what="the call to everybody")
    segs = sends()[2]["params"]["message"]
    assert segs[0]["type"] == "at" and str(segs[0]["data"].get("uin", segs[0]["data"].get("qq"))) == "all"

    fake.push(message("n-1", [text(f"通知 {OWNER}#开会")], ADMIN, "admin"))
    eventually(lambda: len(sends()) >= 4, what="the notice")
    segs = sends()[3]["params"]["message"]
    assert segs[0]["type"] == "at" and int(segs[0]["data"].get("uin", segs[0]["data"].get("qq"))) == OWNER
