"""Floods into groups whose pictures are being checked, in the running
program: a group's picture lane fills to its bounds and the rest of the
flood is that group's own loss, every dropped event counted exactly once and
warned of in a line a second per group and kind of drop, while the events of
other groups are all acted on without waiting for the lane.

A lane holds while the first picture of its group is being handled: that
picture carries a code, and the framework's answer to its recall (then to
the notice sent about it) is held until the test releases it. A picture that
never arrives would hold the lane only for the program's 12-s download
limit, which a loaded machine may reach before it has taken the flood in."""

import collections
import json
import re
import statistics
import threading
import time
from datetime import datetime

import pytest

from conftest import (ConsoleApi, check_latency, eventually, group_message, managed_record, row, start_managed,
                      write_data)
from fake_framework import Plan
from test_qr_isolation import BOT, GROUP, MEMBER, OWNER, QR_ON, SlowPictures, image, shard

pytestmark = pytest.mark.timed

TOKEN = "e2e-lane-flood-token"
MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": MEMBER, "role": "member"}]}
SENT = {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}
REJECT = {"review": {"action": "reject"}}
LANE = 128  # ordinary events a lane holds besides the one being handled
LANE_CRITICAL = 1000  # critical events a lane holds
SHARD_QUEUES = 32 + 128  # notices an event shard's queues hold
# The warnings of each kind of drop, and the key of their count.
WARNINGS = {
    "lane": ("群事件图片检查队列已满", "dropped"),
    "lane notices": ("群事件图片检查队列的通知已达上限", "dropped"),
    "queue": ("事件队列已满，丢弃一条 SDK 事件", "dropped"),
    "spool": ("关键 SDK 事件缓冲已满", "discarded"),
}
# How soon the other groups' events are acted on during a flood: NORMAL
# seconds, or RATIO times the slowest of them without the flood in the same
# run when that is more (a loaded machine), never more than CEILING: well
# within the time a lane holds here, so an event that waited for the lane
# fails the bound. Asserted against a build without sanitizers only
# (check_latency); in either build an event that waited for the lane would
# not be acted on before the test releases it, and the waits for it fail.
NORMAL = 3.0
RATIO = 100.0
CEILING = 20.0
BASELINE_ROUNDS = 3


def join_request(group, user, request_id):
    return {"post_type": "notice", "notice_type": "group_request", "sub_type": "apply", "self_id": BOT,
            "group_id": group, "user_id": user, "request_id": request_id, "request_type": 1}


def leave_notice(group, user):
    return {"post_type": "notice", "notice_type": "group_decrease", "sub_type": "leave", "self_id": BOT,
            "group_id": group, "user_id": user}


def stability(api):
    status, body = api.call("GET", "/api/admin/dashboard")
    assert status == 200, body
    return body["data"]["overview"]["stability"]


def lost(api):
    s = stability(api)
    return s["events_dropped"] + s["event_spool_discarded"]


def wait_counted(api, expected, what):
    """Waits until the program has counted expected events lost; says what
    it counted when it does not."""
    try:
        eventually(lambda: lost(api) >= expected, timeout=60, what=what)
    except AssertionError:
        raise AssertionError(f"no {what}: expected {expected} lost, counted {stability(api)}") from None


class Framework:
    """The fake framework's answers, with when each reached it; the recalls,
    messages and refusals in groups on hold are kept unanswered until the
    group is released."""

    def __init__(self, make_fake, held_groups):
        self.lock = threading.Lock()
        self.holding = {str(g) for g in held_groups}
        self.held = collections.defaultdict(list)  # group -> [(frame, answer)]
        self.reached = collections.defaultdict(list)  # (action, group or request id) -> times

        def stamp(action, key, result):
            def answer(frame):
                params = frame.get("params") or {}
                group = str(params.get("group_id"))
                with self.lock:
                    self.reached[(action, params.get(key))].append(time.monotonic())
                    if group in self.holding:
                        self.held[group].append((frame, result))
                        return None
                return result
            return answer

        self.fake = make_fake([Plan(actions={
            "get_group_member_list": MEMBERS,
            "send_group_msg": stamp("answer", "group_id", SENT),
            "recall_group_msg": stamp("recall", "group_id", {"ok": True, "data": None}),
            "reject_group_apply": stamp("reject", "request_id", {"ok": True, "data": None}),
        })])

    def count(self, action, key):
        with self.lock:
            return len(self.reached[(action, key)])

    def at(self, action, key, index=0):
        """When the index-th such action reached the framework, or None."""
        with self.lock:
            times = self.reached[(action, key)]
            return times[index] if len(times) > index else None

    def keys(self, action):
        with self.lock:
            return [k for (a, k), times in self.reached.items() if a == action for _ in times]

    def hold(self, group):
        with self.lock:
            self.holding.add(str(group))

    def release(self, group):
        with self.lock:
            self.holding.discard(str(group))
            held = self.held.pop(str(group), [])
        for frame, result in held:
            self.fake.send(json.dumps({"type": "action_result", "id": frame.get("id"), **result}))


def start(program, workdir, make_fake, groups, held_groups):
    """groups maps each group to its module overrides (None: none)."""
    rows = [row(i, "group-authorizations", managed_record(g, BOT, OWNER, modules))
            for i, (g, modules) in enumerate(groups.items())]
    write_data(workdir, {"group-authorizations": rows})
    fw = Framework(make_fake, held_groups)
    run = start_managed(program, workdir, fw.fake, BOT, TOKEN, env={"ZEVER_UDIZAVAVER_TEST_ALLOW_LOOPBACK": "1"})
    return fw, run, ConsoleApi(run.port, workdir)


def hold_lane(fw, pictures, group, seq):
    """Opens the group's lane with a picture that carries a code and waits
    until the lane's worker waits for the framework's answer to its recall."""
    fw.fake.push(group_message(BOT, group, f"code-{group}", image(pictures.url("code.png")), MEMBER, seq=seq))
    eventually(lambda: fw.count("recall", group), timeout=60, what=f"the recall of {group}'s code")


def bound(baseline):
    """How soon other groups' events must be acted on during a flood, given
    how soon they were without it (see NORMAL)."""
    return min(CEILING, max(NORMAL, RATIO * baseline))


class Others:
    """The events of the groups besides the flooded one: two join requests of
    groups on other event shards and a command in a group on the flooded
    group's shard. bound is how soon they must be acted on during a flood,
    from what they took without it (see NORMAL)."""

    def __init__(self, fw, same_shard, others):
        self.fw, self.same_shard, self.others = fw, same_shard, others
        self.rounds = 0
        self.baseline = statistics.median(self.wait(self.send()) for _ in range(BASELINE_ROUNDS))
        self.bound = bound(self.baseline)

    def send(self):
        r, self.rounds = self.rounds, self.rounds + 1
        sent = (time.monotonic(), self.fw.count("answer", self.same_shard), 901 + 10 * r, 902 + 10 * r)
        self.fw.fake.push(join_request(self.others[0], 34001, sent[2]))
        self.fw.fake.push(join_request(self.others[1], 34002, sent[3]))
        self.fw.fake.push(group_message(BOT, self.same_shard, f"c-{r}", "禁言列表", OWNER, "owner"))
        return sent

    def wait(self, sent):
        """The longest that one round's events waited to be acted on."""
        at, answers, *requests = sent
        acted = [lambda: self.fw.at("answer", self.same_shard, answers)]
        acted += [lambda rid=rid: self.fw.at("reject", rid) for rid in requests]
        eventually(lambda: all(a() is not None for a in acted), timeout=CEILING + 10,
                   what="the same-shard answer and the other groups' refusals")
        return max(a() - at for a in acted)

    def __str__(self):
        return f"({self.baseline:.3f}s without the flood)"


def warnings(run, kind):
    """The lines of a kind of drop: (when, in seconds, group, count)."""
    text, key = WARNINGS[kind]
    out = []
    for line in run.stdout.splitlines():
        if text not in line:
            continue
        stamp = datetime.fromisoformat(re.search(r"^time=(\S+)", line).group(1)).timestamp()
        group = re.search(r"\bgroup_id=(\S*)", line).group(1)
        out.append((stamp, group, int(re.search(rf"\b{key}=(\d+)", line).group(1))))
    return out


def assert_paced(lines, what):
    """At most a line a second per group: consecutive lines of a group a
    second apart, and n lines over at least n - 1 seconds, less what writing
    a line may lag behind its decision (the stamps are the writes')."""
    lag = 0.5
    by_group = collections.defaultdict(list)
    for stamp, group, _ in lines:
        by_group[group].append(stamp)
    for group, stamps in by_group.items():
        gaps = [round(b - a, 3) for a, b in zip(stamps, stamps[1:])]
        assert all(g >= 1 - lag for g in gaps), (what, group, gaps)
        assert len(stamps) - 1 <= stamps[-1] - stamps[0] + lag, (what, group, len(stamps), gaps)


def test_a_join_flood_behind_a_held_picture_costs_other_groups_nothing(program, workdir, make_fake):
    """A flood of join requests into a group whose lane holds, part of it
    through the spool: twice a command of another group of the same event
    shard holds the shard's worker, so that the flood's notices beyond the
    shard's queues are spooled, and the second time the spool's limit pushes
    out the spooled notices the lane took meanwhile, and then waiting ones."""
    first, second = 800, 1700  # the flood's two parts
    pictures_sent = 140
    home = shard(BOT, GROUP)
    same_shard = next(g for g in range(30001, 31000) if shard(BOT, g) == home)
    other_groups = [g for g in range(30001, 31000) if shard(BOT, g) != home][:2]
    pictures = SlowPictures()
    try:
        fw, run, api = start(program, workdir, make_fake,
                             {GROUP: {"media-policy": QR_ON, **REJECT}, same_shard: None,
                              other_groups[0]: REJECT, other_groups[1]: REJECT}, [GROUP])
        others = Others(fw, same_shard, other_groups)

        # The lane: its first picture held, all it holds of further ones
        # that never arrive, and those beyond it dropped.
        hold_lane(fw, pictures, GROUP, 99)
        for i in range(pictures_sent - 1):
            fw.fake.push(group_message(BOT, GROUP, f"p-{i}", image(pictures.url(f"hang/{i}.png")), MEMBER,
                                       seq=100 + i))
        over = pictures_sent - 1 - LANE
        eventually(lambda: lost(api) >= over, what="the pictures beyond the lane")

        def flood(start, count):
            """count join requests, about 500 a second, while the shard's
            worker waits for the answer to a command of the same shard."""
            fw.hold(same_shard)
            answers = fw.count("answer", same_shard)
            fw.fake.push(group_message(BOT, same_shard, f"hold-{start}", "禁言列表", OWNER, "owner"))
            eventually(lambda: fw.count("answer", same_shard) > answers, what="the shard's worker held")
            spooled = stability(api)["events_spooled"]
            began = time.monotonic()
            for i in range(start, start + count):
                fw.fake.push(join_request(GROUP, 100000 + i, 500000 + i))
                if i % 50 == 49:
                    time.sleep(max(0.0, began + (i - start + 1) / 500 - time.monotonic()))
            eventually(lambda: stability(api)["events_spooled"] >= spooled + count - SHARD_QUEUES,
                       what="the notices beyond the shard's queues spooled")
            fw.release(same_shard)

        def others_acted_on_at_once():
            check_latency("the other groups waited", others.wait(others.send()), others.bound, others)

        replayed = stability(api)["events_replayed"]
        flood(0, first)
        # The lane takes the first part whole, most of it from the spool.
        eventually(lambda: stability(api)["events_replayed"] >= replayed + first - SHARD_QUEUES,
                   what="the spooled notices replayed")
        others_acted_on_at_once()
        flood(first, second)

        # The lane holds its bound and the rest was the group's own loss:
        # each event dropped or discarded counted exactly once (not the
        # spooled notices the lane holds when the spool's limit pushes them
        # out), none of the flood acted on while the lane holds.
        expected = over + first + second - LANE_CRITICAL
        wait_counted(api, expected, "the flood beyond the lane counted")
        s = stability(api)
        assert s["events_dropped"] + s["event_spool_discarded"] == expected, s
        assert s["event_spool_discarded"] > 0, s
        others_acted_on_at_once()
        assert not [k for k in fw.keys("reject") if k >= 500000], "the flood was acted on while the lane held"
        # A full spool gives up the flood group's own events only.
        for kind in WARNINGS:
            lines = warnings(run, kind)
            assert all(group == str(GROUP) for _, group, _ in lines), (kind, lines)
            assert_paced(lines, kind)
        assert warnings(run, "lane notices") and warnings(run, "spool"), "the lost notices were not warned of"

        # Released, the lane handles everything it held, once: together with
        # what was counted lost, every event of the group.
        pictures.released.set()
        fw.release(GROUP)
        eventually(lambda: len([k for k in fw.keys("reject") if k >= 500000]) >= LANE_CRITICAL
                   and len(pictures.requests) >= 1 + LANE, timeout=60, what="the lane's events handled")
        # A later notice of the group comes after everything the lane held.
        fw.fake.push(join_request(GROUP, 99999, 999999))
        eventually(lambda: fw.count("reject", 999999), what="the notice after the lane")
        flood_rejects = collections.Counter(k for k in fw.keys("reject") if 500000 <= k < 999999)
        assert len(flood_rejects) == LANE_CRITICAL and set(flood_rejects.values()) == {1}, flood_rejects
        assert len(pictures.requests) == 1 + LANE, pictures.requests
        assert lost(api) == expected
    finally:
        pictures.stop()


def test_a_mixed_flood_of_two_groups_gives_a_line_a_second_per_group_and_kind(program, workdir, make_fake):
    """Two groups flood at once for five seconds, each second 300 join
    requests, 300 messages, 10 pictures that never arrive and 20 leave
    notices, while a third group sends a join request every tenth of a
    second."""
    seconds, ticks = 5, 10
    per_tick = {"joins": 30, "messages": 30, "pictures": 1, "leaves": 2}
    home = shard(BOT, GROUP)
    flooding = [GROUP, next(g for g in range(30001, 31000) if shard(BOT, g) == home)]
    marker = next(g for g in range(31001, 32000) if shard(BOT, g) == home)
    quiet = next(g for g in range(32001, 33000) if shard(BOT, g) != home)
    pictures = SlowPictures()
    try:
        groups = {g: {"media-policy": QR_ON, **REJECT} for g in flooding}
        fw, run, api = start(program, workdir, make_fake, {**groups, marker: None, quiet: REJECT}, flooding)
        for i, g in enumerate(flooding):
            hold_lane(fw, pictures, g, 10 + i)
        # How soon the quiet group's join requests are refused without the
        # flood, and when each was sent during it.
        quiet_sent = {}

        def quiet_join(request_id):
            quiet_sent[request_id] = time.monotonic()
            fw.fake.push(join_request(quiet, 34000 + request_id % 1000, request_id))

        def quiet_waited(request_id):
            return fw.at("reject", request_id) - quiet_sent[request_id]

        for r in range(BASELINE_ROUNDS):
            quiet_join(800000 + r)
            eventually(lambda: fw.count("reject", 800000 + r), what="the quiet group's refusal")
        quiet_bound = bound(statistics.median(quiet_waited(800000 + r) for r in range(BASELINE_ROUNDS)))

        started = time.monotonic()
        n = 0
        for tick in range(seconds * ticks):
            for g in flooding:
                for _ in range(per_tick["joins"]):
                    n += 1
                    fw.fake.push(join_request(g, 100000 + n, 500000 + n))
                for _ in range(per_tick["messages"]):
                    n += 1
                    fw.fake.push(group_message(BOT, g, f"m-{n}", f"大家好 {n}", MEMBER))
                for _ in range(per_tick["pictures"]):
                    n += 1
                    fw.fake.push(group_message(BOT, g, f"p-{n}", image(pictures.url(f"hang/{n}.png")), MEMBER,
                                               seq=1000 + n))
                for _ in range(per_tick["leaves"]):
                    n += 1
                    fw.fake.push(leave_notice(g, 200000 + n))
            quiet_join(900000 + tick)
            time.sleep(max(0.0, started + (tick + 1) / ticks - time.monotonic()))

        # The quiet group lost nothing, nor waited for the floods.
        eventually(lambda: all(fw.count("reject", 900000 + t) for t in range(seconds * ticks)), timeout=60,
                   what="every join request of the quiet group refused")
        check_latency("the quiet group waited", max(quiet_waited(900000 + t) for t in range(seconds * ticks)),
                      quiet_bound)

        # Each flooding group lost what its lane could not hold, counted
        # exactly (dropped at the lane or the queue, or discarded by the
        # spool).
        ordinary = seconds * ticks * (per_tick["messages"] + per_tick["pictures"])
        critical = seconds * ticks * (per_tick["joins"] + per_tick["leaves"])
        expected = {g: ordinary - LANE + critical - LANE_CRITICAL for g in flooding}
        wait_counted(api, sum(expected.values()), "the floods counted")
        assert lost(api) == sum(expected.values()), (stability(api), expected)

        # The last drop's line decision has been made once an event of the
        # same shard sent after it is answered; a second on, one more drop
        # of each kind per group has its line, with the count held back.
        before = fw.count("answer", marker)
        fw.fake.push(group_message(BOT, marker, "marker", "禁言列表", OWNER, "owner"))
        eventually(lambda: fw.count("answer", marker) > before, what="the marker's answer")
        time.sleep(max(0.0, fw.at("answer", marker, before) + 1.0 - time.monotonic()))

        def count(kind, g):
            return sum(group == str(g) for _, group, _ in warnings(run, kind))

        before_lines = {(kind, g): count(kind, g) for kind in ("lane", "lane notices") for g in flooding}
        for g in flooding:
            n += 1
            fw.fake.push(group_message(BOT, g, f"m-{n}", "最后一条", MEMBER))
            n += 1
            fw.fake.push(leave_notice(g, 200000 + n))
            expected[g] += 2
        eventually(lambda: all(count(*k) > c for k, c in before_lines.items()), what="the last drops' lines")
        assert lost(api) == sum(expected.values()), (stability(api), expected)

        lines = {kind: warnings(run, kind) for kind in WARNINGS}
        for kind, kind_lines in lines.items():
            assert all(group in {str(g) for g in flooding} for _, group, _ in kind_lines), (kind, kind_lines)
            assert_paced(kind_lines, kind)
        for g in flooding:
            logged = {kind: sum(c for _, group, c in kind_lines if group == str(g)) for kind, kind_lines in lines.items()}
            assert logged["lane"] > 0 and logged["lane notices"] > 0, logged
            # Without drops at the queues or the spool (their last counts may
            # still be held back), the lane's lines account for every drop.
            if logged["queue"] == 0 and logged["spool"] == 0:
                assert logged["lane"] + logged["lane notices"] == expected[g], (g, logged, expected)
            else:
                assert sum(logged.values()) <= expected[g], (g, logged, expected)
    finally:
        pictures.stop()
