"""The hourly chime in the running program, under Debian's faketime from
07:00:30 local time: every managed group with the chime on hears one
"现在是 7 点整"; a group with the chime off or resting hears nothing; when
the framework drops the connection in the middle of the scan and accepts the
reconnect, every group still hears exactly one chime."""

import json
import os
import time

import pytest

from conftest import base_config, free_port, write_config
from fake_framework import FakeFramework, Plan

TOKEN = "e2e-chime-token"
AUTHENTICATED = r'msg="Velmora NT SDK 认证成功"'
BOT = 10001
CHIMING = [20001, 20002, 20003, 20004, 20005]
QUIET, RESTING = 20008, 20009
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


pytestmark = [
    pytest.mark.skipif(not os.path.exists(LIBFAKETIME), reason="faketime is not installed"),
]


def write_data(workdir):
    items = []
    groups = {g: {"enabled": True} for g in CHIMING}
    groups[QUIET] = {"enabled": False}
    groups[RESTING] = {"enabled": True, "rest_hours": ["7"]}
    for i, (group, hourly) in enumerate(groups.items()):
        record = {"group_id": str(group), "owner_qq": "", "deputy_owner_qq": [], "initialized": True,
                  "member_role_mapping_version": 2, "enabled": True,
                  "account_group_settings": {str(BOT): {"enabled": True, "modules": {"hourly": hourly}}}}
        items.append({"id": f"{i:024x}", "module": "group-authorizations", "values": record,
                      "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"})
    path = workdir / "data" / "suite.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"version": 1, "settings": {}, "items": {"group-authorizations": items}}),
                    encoding="utf-8")


def chimes(fake):
    out = []
    for conn in fake.connections:
        for a in conn.of_type("action"):
            if a.get("action") != "send_group_msg":
                continue
            body = "".join(s["data"].get("text", "") for s in a["params"]["message"] if s.get("type") == "text")
            out.append((a["params"]["group_id"], body))
    return out


def run_at_seven(program, workdir, plans):
    write_data(workdir)
    actions = {
        "get_bot_list": {"ok": True, "data": [{"self_id": BOT, "nickname": "bot", "status": "1"}]},
        "get_group_list": {"ok": True, "data": [{"group_id": g} for g in CHIMING + [QUIET, RESTING]]},
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    }
    for p in plans:
        p.actions = {**actions, **p.actions}
    fake = FakeFramework(plans)
    config = write_config(workdir, base_config(free_port(), bot_uins=[str(BOT)]))
    run = program.start("-config", str(config), env={
        "VELMORA_PLUGIN_WS_URL": fake.url, "VELMORA_PLUGIN_TOKEN": TOKEN,
        "LD_PRELOAD": LIBFAKETIME, "FAKETIME": "@" + time.strftime("%Y-%m-%d") + " 07:00:30",
        "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_NO_CACHE": "1"})
    fake.wait_connections(1)
    run.wait_for_line(AUTHENTICATED)
    return fake, run


def test_each_group_hears_seven_once(program, workdir):
    fake, _ = run_at_seven(program, workdir, [Plan()])
    try:
        fake.wait_for(lambda: len(chimes(fake)) >= len(CHIMING), timeout=60, what="the chimes")
        time.sleep(2.0)
        got = chimes(fake)
        assert sorted(g for g, _ in got) == CHIMING
        assert all(body == "现在是 7 点整" for _, body in got)
    finally:
        fake.stop()


def test_dropped_connection_still_chimes_once_per_group(program, workdir):
    # The second chime's frame reaches the framework, then the connection drops.
    plans = [Plan(drop_at_action=("send_group_msg", 2)), Plan()]
    fake, _ = run_at_seven(program, workdir, plans)
    try:
        fake.wait_connections(2, timeout=30)
        fake.wait_for(lambda: len(chimes(fake)) >= len(CHIMING), timeout=90, what="the chimes after the reconnect")
        time.sleep(3.0)
        got = chimes(fake)
        assert sorted(g for g, _ in got) == CHIMING
    finally:
        fake.stop()
