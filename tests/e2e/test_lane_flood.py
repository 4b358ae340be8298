"""A flood of join requests into a group whose pictures never arrive, in the
running program: the group's picture lane fills to its bound and the rest of
the flood is that group's own loss (counted, and warned of once a second),
while the join requests of other groups are all acted on and a command in a
group that shares the flooded group's event shard is answered at once."""

import time

from conftest import ConsoleApi, binary_path, eventually, group_message, managed_record, row, start_managed, write_data
from console_flood import sanitized
from fake_framework import Plan
from test_qr_isolation import BOT, GROUP, MEMBER, OWNER, QR_ON, SlowPictures, image, shard

TOKEN = "e2e-lane-flood-token"
MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": MEMBER, "role": "member"}]}
REJECT = {"review": {"action": "reject"}}
LANE_BOUND = 1000  # critical events a group's picture lane holds
FLOOD = 2500
WARNING = "群事件图片检查队列的通知已达上限"
SPOOL_WARNING = "关键 SDK 事件缓冲已满"
# How soon the other groups' events are acted on. A sanitizer build parses
# and refuses the flood several times slower, and on a loaded machine the
# events sent after half of it wait behind the rest: there, three times as
# long (before, they were lost or never answered at all).
WITHIN = 3.0


def within():
    return WITHIN * (3 if sanitized(binary_path()) else 1)


def join_request(group, user, request_id):
    return {"post_type": "notice", "notice_type": "group_request", "sub_type": "apply", "self_id": BOT,
            "group_id": group, "user_id": user, "request_id": request_id, "request_type": 1}


def stability(api):
    status, body = api.call("GET", "/api/admin/dashboard")
    assert status == 200, body
    return body["data"]["overview"]["stability"]


def test_a_join_flood_behind_hanging_pictures_costs_other_groups_nothing(program, workdir, make_fake):
    home = shard(BOT, GROUP)
    same_shard = next(g for g in range(30001, 31000) if shard(BOT, g) == home)
    others = [g for g in range(30001, 31000) if shard(BOT, g) != home][:2]
    groups = {GROUP: {"media-policy": QR_ON, **REJECT}, same_shard: None, others[0]: REJECT, others[1]: REJECT}
    rows = [row(i, "group-authorizations", managed_record(g, BOT, OWNER, modules))
            for i, (g, modules) in enumerate(groups.items())]
    write_data(workdir, {"group-authorizations": rows})
    # When each answer and refusal reached the framework.
    reached = {}

    def stamp(key, result):
        def answer(frame):
            reached.setdefault(key(frame["params"]), time.monotonic())
            return result
        return answer

    pictures = SlowPictures()
    try:
        fake = make_fake([Plan(actions={
            "get_group_member_list": MEMBERS,
            "send_group_msg": stamp(lambda p: ("answer", p.get("group_id")),
                                    {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}),
            "reject_group_apply": stamp(lambda p: ("reject", p.get("request_id")), {"ok": True, "data": None}),
        })])
        run = start_managed(program, workdir, fake, BOT, TOKEN, env={"ZEVER_UDIZAVAVER_TEST_ALLOW_LOOPBACK": "1"})
        api = ConsoleApi(run.port, workdir)

        # One picture being fetched (it gives up after 12 s), the lane full
        # of more that never arrive.
        for i in range(140):
            fake.push(group_message(BOT, GROUP, f"p-{i}", image(pictures.url(f"hang/{i}.png")), MEMBER, seq=100 + i))
        eventually(lambda: pictures.requests, what="the first picture request")
        eventually(lambda: stability(api).get("events_dropped", 0) >= 11, what="the pictures beyond the lane")

        # The flood, about 500 a second: well past the lane's bound, with
        # enough behind the other groups' events to push them out of a full
        # spool, all before the picture gives up.
        started = time.monotonic()
        sent = None
        for i in range(FLOOD):
            fake.push(join_request(GROUP, 100000 + i, 500000 + i))
            if i == FLOOD // 2:
                sent = time.monotonic()
                fake.push(join_request(others[0], 34001, 901))
                fake.push(join_request(others[1], 34002, 902))
                fake.push(group_message(BOT, same_shard, "c-1", "禁言列表", OWNER, "owner"))
            if i % 50 == 49:
                time.sleep(max(0.0, started + (i + 1) / 500 - time.monotonic()))

        mine = [("answer", same_shard), ("reject", 901), ("reject", 902)]
        eventually(lambda: all(k in reached for k in mine), timeout=20,
                   what="the same-shard answer and the other groups' refusals")
        waited = {k: round(reached[k] - sent, 2) for k in mine}
        assert all(w < within() for w in waited.values()), f"the other groups waited: {waited}"

        # The flood beyond the lane's bound was the group's own loss, counted
        # as dropped or discarded (none of it acted on while the picture
        # hangs), and warned of at most once a second, naming the group. A
        # machine too slow to take the whole flood in within the 12 s the
        # first picture hangs sees that picture give up and the lane move on;
        # the spool and the warnings hold all the same.
        def taken_in():
            s = stability(api)
            lost = s["events_dropped"] + s["event_spool_discarded"]
            return s if lost >= 11 + FLOOD - LANE_BOUND or len(pictures.requests) > 1 else None

        eventually(taken_in, timeout=30, what="the flood beyond the lane dropped")
        s = stability(api)
        if len(pictures.requests) == 1:
            assert s["events_dropped"] + s["event_spool_discarded"] == 11 + FLOOD - LANE_BOUND, s
            assert not [k for k in reached if k[0] == "reject" and k[1] >= 500000]
        else:
            print("the first picture gave up during the flood:", pictures.requests[:3], s)
        # A loaded machine spools part of the flood before the shard takes
        # it; a full spool then gives up the flood group's own events only.
        spool_warned = [line for line in run.stdout.splitlines() if SPOOL_WARNING in line]
        assert all(f"group_id={GROUP}" in line for line in spool_warned), spool_warned
        assert s["event_spool_discarded"] == 0 or spool_warned, s
        warned = [line for line in run.stdout.splitlines() if WARNING in line]
        assert warned and all(f"group_id={GROUP}" in line for line in warned), warned
        assert len(warned) <= time.monotonic() - started + 1, warned
    finally:
        pictures.stop()
