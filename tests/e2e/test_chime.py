"""The hourly chime in the running program, under Debian's faketime from
07:00:30 local time: every managed group with the chime on hears one
"现在是 7 点整"; a group with the chime off or resting hears nothing; when
the framework drops the connection in the middle of the scan, no group hears
the chime twice, and the scan is done for the hour."""

import json
import os
import time

import pytest

from conftest import eventually, managed_record, row, settled_data, start_program, texts, write_data
from fake_framework import Plan

TOKEN = "e2e-chime-token"
BOT = 10001
CHIMING = [20001, 20002, 20003, 20004, 20005]
QUIET, RESTING = 20008, 20009
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


pytestmark = [
    pytest.mark.skipif(not os.path.exists(LIBFAKETIME), reason="faketime is not installed"),
]


def write_groups(workdir):
    groups = {g: {"enabled": True} for g in CHIMING}
    groups[QUIET] = {"enabled": False}
    groups[RESTING] = {"enabled": True, "rest_hours": ["7"]}
    write_data(workdir, {"group-authorizations": [
        row(i, "group-authorizations", managed_record(group, BOT, modules={"hourly": hourly}))
        for i, (group, hourly) in enumerate(groups.items())]})


def chimes(fake):
    out = []
    for conn in fake.connections:
        for a in conn.of_type("action"):
            if a.get("action") == "send_group_msg":
                out.append((a["params"]["group_id"], texts(a)))
    return out


def run_at_seven(program, workdir, make_fake, plans):
    write_groups(workdir)
    actions = {
        "get_bot_list": {"ok": True, "data": [{"self_id": BOT, "nickname": "bot", "status": "1"}]},
        "get_group_list": {"ok": True, "data": [{"group_id": g} for g in CHIMING + [QUIET, RESTING]]},
        "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
    }
    for p in plans:
        p.actions = {**actions, **p.actions}
    fake = make_fake(plans)
    run = start_program(program, workdir, fake, TOKEN, bot_uins=[str(BOT)], env={
        "LD_PRELOAD": LIBFAKETIME, "FAKETIME": "@" + time.strftime("%Y-%m-%d") + " 07:00:30",
        "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_NO_CACHE": "1"})
    return fake, run


def test_each_group_hears_seven_once(program, workdir, make_fake):
    fake, _ = run_at_seven(program, workdir, make_fake, [Plan()])
    eventually(lambda: len(chimes(fake)) >= len(CHIMING), timeout=60, what="the chimes")
    # The scan is marked done after its last send: nothing chimes after.
    scanned(workdir)
    got = chimes(fake)
    assert sorted(g for g, _ in got) == CHIMING
    assert all(body == "现在是 7 点整" for _, body in got)


def runtime_settings(workdir, key):
    try:
        doc = json.loads(settled_data(workdir / "data" / "suite.json").decode("utf-8"))
    except (OSError, ValueError):
        return {}
    return (doc.get("settings") or {}).get(key) or {}


def test_dropped_connection_never_chimes_twice(program, workdir, make_fake):
    # The second chime's frame reaches the framework, then the connection drops.
    plans = [Plan(drop_at_action=("send_group_msg", 2)), Plan()]
    fake, _ = run_at_seven(program, workdir, make_fake, plans)
    fake.wait_connections(2, timeout=30)
    # The scan read the list, so it is done for the hour whatever the
    # groups' sends did; a group whose send failed waits for eight o'clock.
    scan = scanned(workdir)
    assert scan["date_hour"].endswith(" 07")
    got = chimes(fake)
    groups = [g for g, _ in got]
    assert len(groups) == len(set(groups)), got
    assert CHIMING[:2] == groups[:2]
    for group in CHIMING:
        status = runtime_settings(workdir, f"task-run/hourly/{BOT}/{group}")
        if group in groups[2:]:
            assert status["last_status"] == "success", (group, status)
        elif group not in groups:
            assert status["last_status"] == "failed", (group, status)


def scanned(workdir):
    """The bot's scan status for the hour once it is marked done."""
    key = f"task-run/hourly-scan/{BOT}"

    def done():
        status = runtime_settings(workdir, key)
        return status if status.get("last_status") == "success" else None

    return eventually(done, timeout=90, what=f"{key} marked done")
