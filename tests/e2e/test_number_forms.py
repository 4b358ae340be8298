"""QQ and group numbers from the framework are read one way everywhere: in
events and in member lists every number is trimmed with its leading zeros
dropped ("020035" is 20035) or refused (0, a sign, a fraction, full-width
digits, beyond 64 bits, a mention marker). A refused number is nobody: no
answer to its commands, no row or key stored for it, no welcome, no `at`
segment. A member named only by a uid still gets the leave tip, a proper
newcomer in the same member list is still welcomed, and a speech count
stored under a key that is no number never becomes a mention."""

import datetime
import json
import re
import signal
import threading

from conftest import actions, eventually, managed_record, row, settled_data, start_managed, write_data
from fake_framework import Plan

TOKEN = "e2e-number-forms-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER = 31000, 32000, 33000
VICTIM = 35555  # whom every forged marker names
LISTED = 20061  # black-listed
NEWCOMER = 20090
FORTY = "1234567890123456789012345678901234567890"


def marker(qq=VICTIM):
    return f"\uf000mention:{qq}\uf001"


# Forms NumericID refuses, as the framework may send them (JSON values).
REFUSED = ["0", 0, "+20071", "-20076", -20077, "２００７４", FORTY, int(FORTY), 20078.0, "20083" + marker()]
# Texts that must never be stored or sent as a number.
NEVER = {"020035", "020061", "020085", "032001", " 20061 ", "20061.0", "+20071", "-20076", "-20077",
         "２００７４", FORTY, "20078.0", "20078"}
ID_KEY = re.compile(r"(^|_)(qq|uin|user_id|self_id|group_id|inviter|invitee|target|operator)s?$")
NUMBERISH = re.compile(r"[\s+\-.0-9０-９e]+")


def canonical(text):
    return text.isdigit() and text.isascii() and not text.startswith("0") and int(text) < 2 ** 64


def faults_in_data(doc):
    """Every stored key or number-field value that is not one number's one form."""
    bad = []

    def visit(value, where, field=""):
        if isinstance(value, dict):
            for k, v in value.items():
                parts = re.split(r"[/|]", k)
                if (any(p in NEVER or "mention" in p for p in parts)
                        or (len(parts) > 1 and any(p == "0" or p.strip() != p and p.strip().isdigit()
                                                   for p in parts))):
                    bad.append((where, k))
                visit(v, f"{where}/{k}", k)
        elif isinstance(value, list):
            for i, v in enumerate(value):
                visit(v, f"{where}[{i}]", field)
        elif isinstance(value, str):
            if value in NEVER or "mention:" in value and ID_KEY.search(field):
                bad.append((where, value))
            elif ID_KEY.search(field) and value and NUMBERISH.fullmatch(value) and not canonical(value):
                bad.append((where, value))
            elif "|" in value or "/" in value:
                if any(p in NEVER for p in re.split(r"[/|]", value)):
                    bad.append((where, value))
        elif isinstance(value, (int, float)) and not isinstance(value, bool) and ID_KEY.search(field):
            if not canonical(json.dumps(value)):
                bad.append((where, value))

    visit(doc, "")
    return bad


def mentions(sends):
    """The id of every mention segment the program sent."""
    return [str(s["data"].get("uin", s["data"].get("qq", s["data"].get("user_id"))))
            for a in sends for s in (a["params"]["message"] if isinstance(a["params"]["message"], list) else [])
            if s.get("type") in ("at", "mention")]


def said(action):
    msg = action["params"]["message"]
    if isinstance(msg, str):
        return msg
    return "".join(s["data"].get("text", "") for s in msg if s.get("type") == "text")


def message(msg_id, text, user, role="member"):
    return {"post_type": "message", "message_type": "group", "self_id": BOT, "group_id": GROUP,
            "message_id": msg_id, "user_id": user, "sender": {"user_id": user, "role": role, "nickname": "某人"},
            "message": [{"type": "text", "data": {"text": text}}]}


def write_group(workdir, settings=None):
    modules = {"points": {"sign_in": True, "sign_points": "5"}}
    items = {
        "group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER, modules))],
        "lists": [row(1, "lists", {"qq": str(LISTED), "list_type": "black", "self_id": str(BOT),
                                   "groups": [str(GROUP)], "enabled": True})],
    }
    write_data(workdir, items, settings, migrations={"points_to_coins_v1": True})


def framework(make_fake, member_list):
    return make_fake([Plan(actions={
        "get_bot_list": {"ok": True, "data": [{"self_id": BOT, "nickname": "bot", "status": "1"}]},
        "get_group_list": {"ok": True, "data": [{"group_id": GROUP, "group_name": "测试群", "member_count": 4}]},
        "get_group_member_list": member_list,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
        "upload_group_image": {"ok": True, "data": {"type": "image", "data": {"file_id": "avatar-1"}}},
    })])


BASE_MEMBERS = [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
                {"user_id": MEMBER, "role": "member"}, {"user_id": BOT, "role": "admin"}]


def stop(run):
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def data_file(workdir):
    return json.loads(settled_data(workdir / "data" / "suite.json"))


def test_numbers_in_events(program, workdir, make_fake):
    write_group(workdir)
    fake = framework(make_fake, {"ok": True, "data": BASE_MEMBERS})
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    # A leave notice naming the member by uid only gets its tip.
    fake.push({"post_type": "notice", "notice_type": "group_decrease", "sub_type": "leave", "self_id": BOT,
               "group_id": GROUP, "member_uid": "u_abcDEF123"})
    eventually(lambda: any("===退群提醒===" in said(a) for a in sends()), what="the uid-only leave tip")
    tip = [said(a) for a in sends() if "===退群提醒===" in said(a)][0]
    assert "u_abcDEF123" in tip, tip

    # Senders whose number is refused get no answer, whatever they ask;
    # nothing is stored for them.
    before = len(sends())
    n = 0
    for sender in REFUSED:
        for command in ("签到", "我的发言", "我的签到"):
            n += 1
            fake.push(message(f"r-{n}", command, sender))
    # A refused group or bot number is no group of ours. Each is followed by
    # a marker of the same bot and group text, handled after it in the same
    # queue: once every marker is logged, the two were handled in full.
    for i in (1, 2):
        fake.push({**message(f"r-g{i}", "我的发言", MEMBER), "group_id": "020002.0"})
        fake.push({**message(f"r-b{i}", "我的发言", MEMBER), "self_id": "-10001"})
    eventually(lambda: run.stdout.count("忽略 SDK 事件中无效的 QQ/群号") >= n + 4, what="every refused number")
    # A number in another form is the member's one number: this member's
    # sign-in is stored and answered as 20035's. Its group's events are
    # handled in order, so once it is answered the refused senders before
    # it were handled in full too.
    fake.push(message("c-1", "签到", "020035"))
    eventually(lambda: any("签到成功" in said(a) for a in sends()[before:]), what="20035's sign-in")
    fake.push(message("c-2", "我的发言", " 0020035 "))
    eventually(lambda: any("QQ：20035" in said(a) and "今日发言" in said(a) for a in sends()[before:]),
               what="20035's count")
    answers = [said(a) for a in sends()[before:]]
    assert not any("签到执行失败" in t or "签到状态" in t for t in answers), answers
    assert [t for t in answers if "今日发言" in t] == ["QQ：20035（某人）\n今日发言：2"], answers
    assert all(m == "20035" for m in mentions(sends()[before:])), mentions(sends()[before:])

    # The black-listed member is the same member in every form; a fraction
    # is nobody.
    for i, sender in enumerate(["020061", " 20061 ", 20061.0]):
        fake.push(message(f"k-{i}", "大家好", sender))
    # Handled after the three in the group's order: they were handled in full.
    before = len(sends())
    fake.push(message("k-marker", "我的发言", MEMBER))
    eventually(lambda: any(f"QQ：{MEMBER}" in said(a) for a in sends()[before:]), what="the marker's answer")
    kicked = {str(a["params"].get("user_id")) for a in actions(conn, "kick_group_member")}
    assert kicked == {str(LISTED)}, kicked

    assert all(canonical(m) for m in mentions(sends())), mentions(sends())
    stop(run)
    doc = data_file(workdir)
    assert faults_in_data(doc) == [], faults_in_data(doc)


def test_numbers_in_member_lists(program, workdir, make_fake):
    write_group(workdir)
    lock = threading.Lock()
    # Admins without a proper number are no one to summon.
    members = BASE_MEMBERS + [{"user_id": "032001", "role": "admin"}, {"user_id": "-20076", "role": "admin"},
                              {"user_id": 20078.0, "role": "admin"}]
    fetches = []

    def member_list(_frame):
        with lock:
            fetches.append(1)
            return {"ok": True, "data": [dict(m) for m in members]}

    fake = framework(make_fake, member_list)
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    eventually(lambda: len(fetches) >= 2, what="the baseline polls")

    with lock:
        members.extend({"user_id": qq, "role": "member", "nickname": f"n{i}"} for i, qq in enumerate(REFUSED))
        members.extend([{"user_id": NEWCOMER, "role": "member", "nickname": "新人"},
                        {"user_id": "020085", "role": "member", "nickname": "零开头"}])
    run.wait_for_line(rf"成员列表检测到新增成员，补偿执行入群逻辑.*user_id={NEWCOMER}")
    run.wait_for_line(r"成员列表检测到新增成员，补偿执行入群逻辑.*user_id=20085\b")
    seen = len(fetches)
    eventually(lambda: len(fetches) >= seen + 2, what="two more polls")
    run.wait_for_line(r"忽略 SDK 成员列表中无效的 QQ 号.*field=uin")
    welcomed = set(re.findall(r"成员列表检测到新增成员，补偿执行入群逻辑.*user_id=(\S+)", run.stdout))
    assert welcomed == {str(NEWCOMER), "20085"}, welcomed
    tips = [said(a) for a in sends() if "===入群提醒===" in said(a)]
    assert len(tips) == 2 and str(NEWCOMER) in tips[0] + tips[1] and "20085" in tips[0] + tips[1], tips

    def command(text, user=OWNER, role="owner"):
        before = len(sends())
        fake.push(message(f"m-{text}", text, user, role))
        eventually(lambda: len(sends()) > before, what=f"the answer to {text}")
        return sends()[before:]

    summoned = mentions(command("召唤管理+开会"))
    assert sorted(summoned) == sorted([str(OWNER), str(ADMIN), str(BOT), "32001"]), summoned
    command("扣除全体金币+1")
    command("查未发言 30", ADMIN, "admin")

    assert all(canonical(m) for m in mentions(sends())), mentions(sends())
    assert not any(bad in said(a) for a in sends() for bad in NEVER - {"20078"}), [said(a) for a in sends()]
    stop(run)
    doc = data_file(workdir)
    assert faults_in_data(doc) == [], faults_in_data(doc)


def ranks(command, day, stored):
    """Whether command's ranking, asked on day, counts a count stored for the
    date stored."""
    if command == "发言周榜":
        return 0 <= (day - stored).days < 7
    if command == "本月发言":
        return (day.year, day.month) == (stored.year, stored.month)
    if command == "本年发言":
        return day.year == stored.year
    return day == stored


def test_stored_speech_keys_that_are_no_number(program, workdir, make_fake):
    seeded = datetime.date.today()
    today = seeded.isoformat()
    counts = {f"{BOT}|{GROUP}|{marker()}|{today}": 7, f"{BOT}|{GROUP}|020035|{today}": 2,
              f"{BOT}|{GROUP}|20035|{today}": 3, f"{BOT}|{GROUP}|0|{today}": 4,
              f"{BOT}|{GROUP}|u_abc|{today}": 6, f"{BOT}|0{GROUP}|{MEMBER}|{today}": 1}
    write_group(workdir, {"speech-stats": {"counts": counts}})
    fake = framework(make_fake, {"ok": True, "data": BASE_MEMBERS})
    run = start_managed(program, workdir, fake, BOT, TOKEN)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")

    # Each command is asked on the day read before it or on the one read
    # after its answer (a day may start between): either day's answer holds.
    rankings, asked_on = {}, {}
    for command in ("发言周榜", "本月发言", "本年发言", "今日发言", "发言统计"):
        before = len(sends())
        asked_on[command] = {datetime.date.today()}
        fake.push(message(f"s-{command}", command, MEMBER))
        eventually(lambda: len(sends()) > before, what=f"the answer to {command}")
        asked_on[command].add(datetime.date.today())
        rankings[command] = sends()[before:]
    for command, answer in rankings.items():
        text = "".join(said(a) for a in answer)
        assert mentions(answer) == [] and "mention" not in text and str(VICTIM) not in text, (command, answer)
        assert "u_abc" not in text, (command, text)
        # The two forms of 20035 are one member's count, ranked where its day counts.
        assert ("20035：5" in text) in {ranks(command, day, seeded) for day in asked_on[command]}, \
            (command, text, asked_on[command])
    stop(run)
    stored = data_file(workdir)["settings"]["speech-stats"]["counts"]
    assert all(all(canonical(p) for p in k.split("|")[:3]) for k in stored), stored
    assert stored[f"{BOT}|{GROUP}|20035|{today}"] == 5, stored
    # The member's own commands are counted on the days they were asked.
    days = {seeded}.union(*asked_on.values())
    assert sum(stored.get(f"{BOT}|{GROUP}|{MEMBER}|{day.isoformat()}", 0) for day in days) >= 1 + len(rankings), stored
