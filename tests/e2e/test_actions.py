"""Typed actions as the running program sends them: right after authentication
the program reads the bot list once; a refusal is only logged."""

import json
import signal

from conftest import eventually, start_program
from fake_framework import Plan

TOKEN = "e2e-actions-token"


def run_against(program, workdir, make_fake, plan):
    fake = make_fake([plan])
    run = start_program(program, workdir, fake, TOKEN, log_level="info")
    conn = fake.connections[0]
    eventually(lambda: conn.of_type("action"), what="an action frame")
    return fake, run, conn


def test_bot_list_is_read_after_auth(program, workdir, make_fake):
    bots = [{"self_id": 10001, "nickname": "小助手", "status": "online"}]
    fake, run, conn = run_against(program, workdir, make_fake,
                                  Plan(actions={"get_bot_list": {"ok": True, "data": bots}}))
    action = conn.of_type("action")[0]
    assert action["action"] == "get_bot_list"
    assert action["params"] == {}
    # Ids are decimal texts that never repeat; the frame is compact with
    # keys in byte order.
    assert isinstance(action["id"], str) and action["id"].isdigit()
    raw = next(f for f in conn.frames if '"get_bot_list"' in f)
    assert raw == json.dumps(action, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert "首次同步机器人失败" not in run.stdout


def test_refused_bot_list_is_logged_and_the_connection_stays(program, workdir, make_fake):
    refusal = {"ok": False, "error": "bot list unavailable"}
    fake, run, conn = run_against(program, workdir, make_fake, Plan(actions={"get_bot_list": refusal}))
    line = run.wait_for_line(r"msg=框架已连接，但首次同步机器人失败；将自动重试")
    assert "level=WARN" in line and "bot list unavailable" in line
    assert not conn.closed
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
