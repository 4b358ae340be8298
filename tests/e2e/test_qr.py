"""QR monitoring in the running program: the switch commands write the
group's media-policy settings; with the group-message pipeline calling the
QR step, a member's QR picture fetched from loopback (admitted by the test
switch) is recalled and its sender muted (or kicked) with the prompt, a
message without a recall sequence gets the failure text, and admins, the
owner and white-listed members are never downloaded. A member's address
never makes the bot fetch from its own host or network."""

import http.server
import json
import threading
from pathlib import Path

import pytest

from conftest import (actions, eventually, group_message, managed_record, row, settled_data, start_managed, texts,
                      write_data)
from fake_framework import Plan

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "qr"
TOKEN = "e2e-qr-token"
BOT, GROUP = 10001, 20002
OWNER, ADMIN, MEMBER, FRIEND = 31000, 32000, 33000, 33001

MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": ADMIN, "role": "admin"},
                                {"user_id": MEMBER, "role": "member"}, {"user_id": FRIEND, "role": "member"}]}


def write_group(workdir, media_policy=None, lists=()):
    modules = {"media-policy": media_policy} if media_policy is not None else None
    items = {"group-authorizations": [row(0, "group-authorizations", managed_record(GROUP, BOT, OWNER, modules))]}
    if lists:
        items["lists"] = [row(i + 1, "lists", v) for i, v in enumerate(lists)]
    write_data(workdir, items)


def read_media_policy(workdir):
    doc = json.loads(settled_data(workdir / "data" / "suite.json").decode("utf-8"))
    record = doc["items"]["group-authorizations"][0]["values"]
    return record["account_group_settings"][str(BOT)]["modules"]["media-policy"]


class Pictures:
    """A loopback HTTP server for the fixture pictures; counts requests."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                if self.path.startswith("/redirect?to="):
                    self.send_response(302)
                    self.send_header("Location", self.path[len("/redirect?to="):])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = (FIXTURES / self.path.lstrip("/").split("?")[0]).read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_address[1]}/{name}"

    def stop(self):
        self.server.shutdown()


@pytest.fixture
def pictures():
    server = Pictures()
    yield server
    server.stop()


def message(msg_id, segments, user, role="member", seq=0):
    return group_message(BOT, GROUP, msg_id, segments, user, role, seq)


def text(t):
    return [{"type": "text", "data": {"text": t}}]


def image(url):
    return [{"type": "image", "data": {"url": url.replace("&", "&amp;"), "file": "x.png"}}]


def start(program, workdir, make_fake, allow_loopback=True):
    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    })])
    # The pictures are served from loopback, which only the test switch admits.
    switch = "1" if allow_loopback else None
    run = start_managed(program, workdir, fake, BOT, TOKEN, env={"ZEVER_UDIZAVAVER_TEST_ALLOW_LOOPBACK": switch})
    return fake, run


def test_switch_commands(program, workdir, make_fake):
    write_group(workdir, media_policy={"qr_kick": True})
    fake, _ = start(program, workdir, make_fake)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    fake.push(message("m-1", text("开启二维码禁言"), OWNER, "owner"))
    eventually(lambda: len(sends()) >= 1, what="the mute switch")
    fake.push(message("m-2", text("关闭二维码监控"), OWNER, "owner"))
    eventually(lambda: len(sends()) >= 2, what="the monitor switch")
    fake.push(message("m-3", text("开启二维码撤回"), OWNER, "owner"))
    eventually(lambda: len(sends()) >= 3, what="the recall switch")
    got = [texts(a) for a in sends()]
    assert got[0] == "二维码禁言已开启"
    assert got[1] == "二维码监控已关闭"
    # The default prompt of 开启二维码撤回 replaces the plain text.
    assert got[2] == "二维码撤回已开启\n检测到二维码图片时将自动撤回"
    policy = read_media_policy(workdir)
    assert policy["qr_mute"] is True and policy["qr_kick"] is False
    assert policy["qr_recall"] is True and policy["qr_monitor"] is True
    # An ordinary member may not switch it.
    fake.push(message("m-4", text("开启二维码踢出"), MEMBER))
    eventually(lambda: len(sends()) >= 4, what="the refusal")
    assert read_media_policy(workdir).get("qr_kick") is False


def test_qr_picture_is_recalled_and_muted(program, workdir, make_fake, pictures):
    write_group(workdir, media_policy={"qr_monitor": True, "qr_recall": True, "qr_mute": True},
               lists=[{"qq": str(FRIEND), "list_type": "white", "self_id": str(BOT), "groups": [str(GROUP)]}])
    fake, run = start(program, workdir, make_fake)
    conn = fake.connections[0]
    sends = lambda: actions(conn, "send_group_msg")
    # Admins, the owner and white-listed members are never downloaded.
    fake.push(message("m-1", image(pictures.url("code.png?a=1&b=2")), ADMIN, "admin", seq=11))
    fake.push(message("m-2", image(pictures.url("code.png")), OWNER, "owner", seq=12))
    fake.push(message("m-3", image(pictures.url("code.png")), FRIEND, "member", seq=13))
    fake.push(message("m-4", image(pictures.url("code.png?a=1&b=2")), MEMBER, "member", seq=14))
    eventually(lambda: len(sends()) >= 1, what="the QR answer")
    assert pictures.requests == ["/code.png?a=1&b=2"]
    recalls = actions(conn, "recall_group_msg")
    assert len(recalls) == 1
    assert recalls[0]["params"]["msg_seq"] == 14 and recalls[0]["params"]["msg_random"] == 1014
    mutes = actions(conn, "set_group_mute")
    assert len(mutes) == 1
    assert mutes[0]["params"]["target_uin"] == MEMBER and mutes[0]["params"]["duration_sec"] == 600
    assert texts(sends()[0]) == "检测到你发送了二维码\n操作：撤回、禁言"
    run.wait_for_line(r"level=WARN msg=测试开关已放行回环地址 ip=127\.0\.0\.1")

    # The mute is listed with its source.
    fake.push(message("m-5", text("禁言列表"), OWNER, "owner"))
    eventually(lambda: len(sends()) >= 2, what="the mute list")
    assert "二维码监控" in texts(sends()[1])

    # Without a recall sequence: the failure text alone.
    fake.push(message("m-6", image(pictures.url("code.png")), MEMBER, "member"))
    eventually(lambda: len(sends()) >= 3, what="the failure text")
    assert texts(sends()[2]) == "检测到二维码，但处理失败：消息缺少撤回序号"

    # A picture without a code goes on unpunished.
    fake.push(message("m-7", image(pictures.url("nocode_text.png")), MEMBER, "member", seq=17))
    eventually(lambda: "/nocode_text.png" in pictures.requests, what="the second download")
    # Handled once it is found to hold no code (or none can be read).
    run.wait_for_line(r"msg=(图片未识别出二维码|二维码图片识别失败)")
    assert len(actions(conn, "recall_group_msg")) == 1


def test_qr_kick_instead_of_mute(program, workdir, make_fake, pictures):
    write_group(workdir, media_policy={"qr_monitor": True, "qr_mute": True, "qr_kick": True})
    fake, _ = start(program, workdir, make_fake)
    conn = fake.connections[0]
    fake.push(message("m-1", image(pictures.url("code.png")), MEMBER, "member", seq=21))
    eventually(lambda: actions(conn, "send_group_msg"), what="the QR answer")
    kicks = actions(conn, "kick_group_member")
    assert len(kicks) == 1 and kicks[0]["params"]["reject_add_request"] is False
    assert not actions(conn, "set_group_mute")
    assert texts(actions(conn, "send_group_msg")[0]) == "检测到你发送了二维码\n操作：踢出"


def test_member_addresses_never_reach_the_bots_own_host_or_network(program, workdir, make_fake, pictures):
    write_group(workdir, media_policy={"qr_monitor": True, "qr_recall": True, "qr_mute": True})
    fake, run = start(program, workdir, make_fake, allow_loopback=False)
    conn = fake.connections[0]
    # Without the test switch loopback is refused before any connection.
    fake.push(message("m-1", image(pictures.url("code.png")), MEMBER, "member", seq=31))
    line = run.wait_for_line(r"msg=二维码图片识别失败")
    assert "127.0.0.1" in line and "安全策略已拒绝本机、内网或保留地址" in line
    assert pictures.requests == []
    assert not actions(conn, "recall_group_msg") and not actions(conn, "set_group_mute")
    assert not actions(conn, "send_group_msg")


def test_redirects_and_file_keys_meet_the_guard(program, workdir, make_fake, pictures):
    write_group(workdir, media_policy={"qr_monitor": True, "qr_recall": True, "qr_mute": True})
    fake, run = start(program, workdir, make_fake)
    conn = fake.connections[0]
    # An admitted first hop that redirects into a private network.
    fake.push(message("m-1", image(pictures.url("redirect?to=http://10.255.255.1/code.png")), MEMBER, seq=41))
    line = run.wait_for_line(r"msg=二维码图片识别失败")
    assert "10.255.255.1" in line and "安全策略已拒绝本机、内网或保留地址" in line
    assert pictures.requests == ["/redirect?to=http://10.255.255.1/code.png"]
    # The file keys may carry the only address: it is scanned, behind the same guard.
    fake.push(message("m-2", [{"type": "image", "data": {"file": "http://10.255.255.2/code.png"}}], MEMBER,
                      seq=42))
    line = run.wait_for_line(r"msg=二维码图片识别失败.*10\.255\.255\.2")
    assert "安全策略已拒绝本机、内网或保留地址" in line
    fake.push(message("m-3", [{"type": "image", "data": {"file": pictures.url("code.png"),
                                                         "path": "/tmp/qq/code.png"}}], MEMBER, seq=43))
    eventually(lambda: len(actions(conn, "send_group_msg")) >= 1, what="the QR answer")
    assert pictures.requests == ["/redirect?to=http://10.255.255.1/code.png", "/code.png"]
    assert texts(actions(conn, "send_group_msg")[0]) == "检测到你发送了二维码\n操作：撤回、禁言"
    assert [r["params"]["msg_seq"] for r in actions(conn, "recall_group_msg")] == [43]
    assert [m["params"]["target_uin"] for m in actions(conn, "set_group_mute")] == [MEMBER]
