"""Voice packs and the chime test in the running program: 测试整点报时 uploads
the clip address of the program's own console and sends the voice segment,
and that address serves the embedded clip; a pack command sends one of the
files of its directory; a silent group gets nothing."""

import time
import urllib.request
from pathlib import Path

from conftest import (actions, eventually, free_port, group_message, managed_record, row, start_managed, texts,
                      write_data)
from fake_framework import Plan

TOKEN = "e2e-voice-token"
BOT, GROUP, SILENT = 10001, 20002, 20003
OWNER = 31000
ASSETS = Path(__file__).resolve().parents[2] / "src" / "hourlyvoice" / "assets"

MEMBERS = {"ok": True, "data": [{"user_id": OWNER, "role": "owner"}, {"user_id": 33000, "role": "member"}]}


def write_groups(workdir, modules_by_group):
    write_data(workdir, {"group-authorizations": [
        row(i, "group-authorizations", managed_record(group, BOT, OWNER, modules))
        for i, (group, modules) in enumerate(modules_by_group.items())]})


def message(msg_id, text, group=GROUP, user=OWNER, role="owner"):
    return group_message(BOT, group, msg_id, text, user, role)


def start(program, workdir, make_fake, port):
    fake = make_fake([Plan(actions={
        "get_group_member_list": MEMBERS,
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
        "upload_group_voice": {"ok": True, "data": {"type": "voice", "data": {"file_id": "voice-1"}}},
    })])
    run = start_managed(program, workdir, fake, BOT, TOKEN, env={"ZEVER_UDIZAVAVER_PUBLIC_URL": None}, port=port)
    return fake, run


def test_chime_test_serves_the_embedded_clip(program, workdir, make_fake):
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    write_groups(workdir, {GROUP: {"hourly": {"voice_base_url": base + "/"}}, SILENT: {"behavior": {"silent": True}}})
    fake, _ = start(program, workdir, make_fake, port)
    conn = fake.connections[0]
    # The clip is the hour's when the program picks it: an hour read before
    # the command or one read after its answer (an hour may start between).
    before = time.localtime().tm_hour
    fake.push(message("m-1", "测试整点报时"))
    eventually(lambda: actions(conn, "send_group_msg"), what="the voice message")
    after = time.localtime().tm_hour
    uploads = actions(conn, "upload_group_voice")
    assert len(uploads) == 1
    address = uploads[0]["params"]["file_path"]
    assert address in {f"{base}/api/public/hourly-voice/{hour:02d}.mp3" for hour in (before, after)}, \
        (address, before, after)
    sent = actions(conn, "send_group_msg")
    assert len(sent) == 1
    assert sent[0]["params"]["message"] == [{"type": "voice", "data": {"file_id": "voice-1"}}]

    # The framework fetches the clip from the console.
    with urllib.request.urlopen(address, timeout=5) as r:
        assert r.status == 200
        assert r.headers["Content-Type"] == "audio/mpeg"
        body = r.read()
    assert body == (ASSETS / address.rsplit("/", 1)[1]).read_bytes()

    # Arguments are refused; the silent group hears nothing at all.
    fake.push(message("m-2", "测试整点报时+1"))
    eventually(lambda: len(actions(conn, "send_group_msg")) >= 2, what="the usage text")
    assert texts(actions(conn, "send_group_msg")[1]) == "格式：测试整点报时"
    fake.push(message("m-3", "测试整点报时", group=SILENT))
    fake.push(message("m-4", "语音包", group=SILENT))
    # A mute there is done without a word; the group's events are
    # handled in order, so the two before it are done once it is in.
    fake.push(message("m-5", "禁言33000 1", group=SILENT))
    eventually(lambda: actions(conn, "set_group_mute"), what="the silent group's mute")
    assert len(actions(conn, "upload_group_voice")) == 1
    assert len(actions(conn, "send_group_msg")) == 2


def test_pack_command_sends_a_file_of_its_directory(program, workdir, tmp_path, make_fake):
    voices = tmp_path / "voices"
    (voices / "meme" / "deeper").mkdir(parents=True)
    for name in ("one.mp3", "two.ogg", "readme.txt", "deeper/three.mp3"):
        (voices / "meme" / name).write_bytes(b"x")
    write_groups(workdir, {GROUP: {"voice-system": {"enabled": True, "voice_directory": str(voices)}}})
    fake, _ = start(program, workdir, make_fake, free_port())
    conn = fake.connections[0]
    for i in range(3):
        fake.push(message(f"m-{i}", "随机梗音", user=33000, role="member"))
    eventually(lambda: len(actions(conn, "send_group_msg")) >= 3, what="three voices")
    paths = {a["params"]["file_path"] for a in actions(conn, "upload_group_voice")}
    assert paths <= {str(voices / "meme" / "one.mp3"), str(voices / "meme" / "two.ogg")}
    fake.push(message("m-9", "语音包", user=33000, role="member"))
    eventually(lambda: len(actions(conn, "send_group_msg")) >= 4, what="the status")
    status = texts(actions(conn, "send_group_msg")[3])
    assert status.startswith("语音系统：已开启\n资源目录：" + str(voices))
    assert "随机梗音：2 个" in status
