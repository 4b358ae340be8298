"""QR monitoring under slow picture servers, in the running program: a
group whose member posts pictures from a server that never answers waits
for them alone, while every other group, those that share its event shard
included, is answered at once and loses no event; its own join requests and
leave notices wait only for the picture being fetched, even when more
pictures are waiting than its lane holds; and the pictures of one message are
fetched together, each with its own time, so two that never arrive do not
hide a code served a few seconds late behind them."""

import http.server
import re
import threading
import time
from pathlib import Path

import pytest

from conftest import (ConsoleApi, actions, check_latency, eventually, group_message, managed_record, row,
                      start_managed, texts, write_data)
from fake_framework import Plan

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "qr"
TOKEN = "e2e-qr-isolation-token"
BOT, GROUP = 10001, 20002
OWNER, MEMBER, NEWCOMER, LEAVER = 31000, 33000, 34000, 35000
MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": MEMBER, "role": "member"}]}
QR_ON = {"qr_monitor": True, "qr_recall": True, "qr_mute": True}


def shard(bot, group):
    """The event shard of a group's events: FNV-1a of "bot/group", modulo 8."""
    h = 2166136261
    for b in f"{bot}/{group}".encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h % 8


class SlowPictures:
    """Loopback pictures: /hang/... takes the request and never answers
    (until the server stops); /late/<name> answers the fixture after 4 s.
    arrived holds when each of requests came."""

    def __init__(self):
        self.requests = []
        self.arrived = []
        self.released = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.arrived.append(time.monotonic())
                outer.requests.append(self.path)
                if self.path.startswith("/hang/"):
                    outer.released.wait(120)
                    return
                if self.path.startswith("/late/"):
                    time.sleep(4)
                data = (FIXTURES / self.path.rsplit("/", 1)[-1]).read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}/{path}"

    def stop(self):
        self.released.set()
        self.server.shutdown()


def image(url):
    return [{"type": "image", "data": {"url": url, "file": "x.png"}}]


def start(program, workdir, make_fake, groups, modules=None):
    """groups maps each group to its media-policy overrides (None: none);
    modules holds further module overrides of the groups that have those."""
    rows = [row(i, "group-authorizations",
                managed_record(g, BOT, OWNER, {"media-policy": p, **(modules or {})} if p is not None else None))
            for i, (g, p) in enumerate(groups.items())]
    write_data(workdir, {"group-authorizations": rows})
    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    # The pictures are served from loopback, which only the test switch admits.
    run = start_managed(program, workdir, fake, BOT, TOKEN, env={"ZEVER_UDIZAVAVER_TEST_ALLOW_LOOPBACK": "1"})
    return fake, run


@pytest.mark.timed
def test_pictures_that_never_arrive_hold_their_own_group_only(program, workdir, make_fake):
    home = shard(BOT, GROUP)
    same = [g for g in range(30001, 31000) if shard(BOT, g) == home][:6]
    other = [g for g in range(30001, 31000) if shard(BOT, g) != home][:10]
    assert len(same) == 6 and len(other) == 10
    pictures = SlowPictures()
    try:
        fake, run = start(program, workdir, make_fake, {GROUP: QR_ON, **{g: None for g in same + other}})
        conn = fake.connections[0]
        # Twenty pictures whose server never answers, then a flood from the
        # same member: more than a shard's queue holds.
        for i in range(20):
            fake.push(group_message(BOT, GROUP, f"p-{i}", image(pictures.url(f"hang/{i}.png")), MEMBER, seq=100 + i))
        eventually(lambda: pictures.requests, what="the first picture request")
        # In batches that each fit a shard's queue, each taken off it before the
        # next: on a loaded machine a shard slower than the fake's pushes would
        # otherwise drop the other groups' commands behind a full queue.
        api = ConsoleApi(run.port, workdir)

        def taken_off(received):
            status, body = api.call("GET", "/api/admin/dashboard")
            stability = body["data"]["overview"]["stability"] if status == 200 else {}
            return stability.get("events_received", 0) >= received and stability.get("event_queue_depth") == 0

        for batch in range(3):
            for i in range(50 * batch, 50 * batch + 50):
                fake.push(group_message(BOT, GROUP, f"f-{i}", "刷屏", MEMBER, seq=1000 + i))
            eventually(lambda: taken_off(20 + 50 * batch + 50), what="the flood taken off the shard")

        # Every other group's command is answered at once.
        started = time.monotonic()
        for g in same + other:
            fake.push(group_message(BOT, g, f"c-{g}", "禁言列表", OWNER, "owner"))
        answered = lambda: {a["params"]["group_id"] for a in actions(conn, "send_group_msg")}
        eventually(lambda: answered() >= set(same + other), timeout=20, what="every other group's answer")
        took = time.monotonic() - started
        check_latency("the other groups waited", took, 3)
        # The pictures are still being waited for, one at a time in their
        # order: each asked for once the one before was given up, after the
        # program's 12 s for a download (which a slow machine may have
        # passed by now), not side by side.
        requests, arrived = list(pictures.requests), list(pictures.arrived)
        assert 1 <= len(requests) < 20, requests
        assert requests == [f"/hang/{i}.png" for i in range(len(requests))], requests
        assert all(b - a >= 6 for a, b in zip(arrived, arrived[1:])), arrived
        assert "事件队列已满" not in run.stdout
    finally:
        pictures.stop()


def test_notices_wait_only_for_the_picture_being_fetched(program, workdir, make_fake):
    pictures = SlowPictures()
    try:
        fake, run = start(program, workdir, make_fake, {GROUP: QR_ON}, {"review": {"action": "reject"}})
        conn = fake.connections[0]
        # One picture being fetched, 128 waiting in the group's lane, eleven
        # more than it holds.
        for i in range(140):
            fake.push(group_message(BOT, GROUP, f"p-{i}", image(pictures.url(f"hang/{i}.png")), MEMBER, seq=100 + i))
        api = ConsoleApi(run.port, workdir)

        def dropped_events():
            status, body = api.call("GET", "/api/admin/dashboard")
            assert status == 200, body
            return body["data"]["overview"]["stability"]["events_dropped"]

        eventually(lambda: dropped_events() >= 11, what="the group's messages beyond its lane dropped")
        before = dropped_events()

        fake.push({"post_type": "notice", "notice_type": "group_request", "sub_type": "apply", "self_id": BOT,
                   "group_id": GROUP, "user_id": NEWCOMER, "request_id": 77, "request_type": 1})
        fake.push({"post_type": "notice", "notice_type": "group_decrease", "sub_type": "leave", "self_id": BOT,
                   "group_id": GROUP, "user_id": LEAVER, "operator_id": LEAVER})
        leave_tip = lambda: [a for a in actions(conn, "send_group_msg") if "===退群提醒===" in texts(a)]
        # The picture being fetched gives up after 12 s; everything else waits.
        eventually(lambda: actions(conn, "reject_group_apply") and leave_tip(), timeout=30,
                   what="the refusal and the leave tip")
        assert [a["params"]["request_id"] for a in actions(conn, "reject_group_apply")] == [77]

        # The notices were not dropped; the messages' drops were warned of
        # (a line a second for the group, with the count since the last).
        assert dropped_events() == before
        dropped = [line for line in run.stdout.splitlines() if "队列已满" in line]
        assert dropped and all("post_type=group_message" in line for line in dropped), dropped
        assert sum(int(re.search(r"\bdropped=(\d+)", line).group(1)) for line in dropped) <= before, dropped
    finally:
        pictures.stop()


def test_two_pictures_that_never_arrive_do_not_hide_a_late_code(program, workdir, make_fake):
    pictures = SlowPictures()
    try:
        fake, run = start(program, workdir, make_fake, {GROUP: QR_ON})
        conn = fake.connections[0]
        segments = (image(pictures.url("hang/a.png")) + image(pictures.url("hang/b.png"))
                    + image(pictures.url("late/code.png")))
        started = time.monotonic()
        fake.push(group_message(BOT, GROUP, "m-1", segments, MEMBER, seq=7))
        eventually(lambda: actions(conn, "send_group_msg"), timeout=20, what="the QR answer")
        # The code was served 4 s after its request, well within a download's own time.
        assert time.monotonic() - started >= 4
        assert sorted(pictures.requests) == ["/hang/a.png", "/hang/b.png", "/late/code.png"]
        assert texts(actions(conn, "send_group_msg")[0]) == "检测到你发送了二维码\n操作：撤回、禁言"
        assert [r["params"]["msg_seq"] for r in actions(conn, "recall_group_msg")] == [7]
        assert [m["params"]["target_uin"] for m in actions(conn, "set_group_mute")] == [MEMBER]
    finally:
        pictures.stop()
