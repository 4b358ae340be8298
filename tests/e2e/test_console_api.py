"""The console's group records, page reads and settings saves, end to end:
the real program against the fake framework, driven with http.client."""

import json
import signal

import pytest

from conftest import ConsoleApi, row, settled_data, start_program, stored_bytes, write_data
from fake_framework import Plan, accounts_and_groups

TOKEN = "e2e-console-api-token"
PASSWORD = "mailbox-secret-7f3a9c"

BOT = "10001"
GROUP = "20002"
UNINITIALISED = "20003"


class Api:
    def __init__(self, program, workdir, make_fake, groups=None):
        self.workdir = workdir
        self.fake = make_fake([Plan(actions=accounts_and_groups({
            BOT: groups or [(GROUP, "测试群", 12), (UNINITIALISED, "新群", 3)],
        }))])
        self.run = start_program(program, workdir, self.fake, TOKEN, console=True, log_level="debug")
        self.port = self.run.port
        api = ConsoleApi(self.port, workdir)
        self.call, self.raw = api.call, api.raw

    @property
    def data_file(self):
        return self.workdir / "data" / "suite.json"


    def document(self):
        return json.loads(settled_data(self.data_file).decode("utf-8"))

    def close(self):
        self.run.signal(signal.SIGTERM)
        assert self.run.wait() == 0


@pytest.fixture
def api(program, workdir, make_fake):
    a = Api(program, workdir, make_fake)
    yield a
    a.close()


def record_of(doc, group):
    rows = [r for r in doc["items"].get("group-authorizations", []) if r["values"].get("group_id") == group]
    assert len(rows) == 1
    return rows[0]["values"]


def test_group_records_settings_and_audit(api):
    # The listing: both framework groups, neither has a record yet.
    status, body = api.call("GET", f"/api/admin/group-authorizations?self_id={BOT}")
    assert status == 200, body
    data = body["data"]
    assert data["selected_self_id"] == BOT
    assert [i["values"]["group_id"] for i in data["items"]] == [GROUP, UNINITIALISED]
    assert all(i["id"] == "" and i["values"]["enabled"] is False for i in data["items"])

    # Writes aimed at a bot or group the framework does not list are refused
    # and change nothing.
    before = settled_data(api.data_file)
    refused = [
        (f"/api/admin/group-authorizations/{GROUP}?self_id=10009", "当前 QQ 不在框架账号列表中"),
        (f"/api/admin/group-authorizations/29999?self_id={BOT}", "当前 QQ 的框架群列表中不存在该群"),
        (f"/api/admin/modules/anti-spam/settings?self_id=10009&group_id={GROUP}", "当前 QQ 不在框架账号列表中"),
        (f"/api/admin/modules/anti-spam/settings?self_id={BOT}&group_id=29999", "当前 QQ 的框架群列表中不存在该群"),
        (f"/api/admin/modules/anti-spam/settings?self_id={BOT}&group_id={UNINITIALISED}",
         "当前群尚未初始化，请先到授权系统配置该群"),
    ]
    for path, message in refused:
        body = {"owner_qq": "30003"} if "group-authorizations" in path else {"max_messages": 4}
        status, reply = api.call("PUT", path, body)
        assert (status, reply["message"]) == (400, message), path
    assert settled_data(api.data_file) == before

    # Save the group's record: the deputies normalised, the bot switched on.
    status, body = api.call("PUT", f"/api/admin/group-authorizations/{GROUP}?self_id={BOT}",
                            {"owner_qq": "30003", "deputy_owner_qq": "30004,30004; 30003 30005",
                             "enabled": True, "silent": True})
    assert status == 200, body
    values = body["data"]["values"]
    assert values["deputy_owner_qq"] == ["30004", "30005"] and values["initialized"] is True
    assert values["account_group_settings"][BOT]["enabled"] is True
    assert values["account_group_settings"][BOT]["modules"]["behavior"]["silent"] is True

    # Read a feature page for that group.
    status, body = api.call("GET", f"/api/admin/modules/anti-spam?self_id={BOT}&group_id={GROUP}")
    assert status == 200, body
    ctx = body["data"]["feature_context"]
    assert ctx["selected_self_id"] == BOT and ctx["selected_group_id"] == GROUP
    assert [g["group_id"] for g in ctx["groups"]] == [GROUP, UNINITIALISED]
    assert ctx["groups"][0]["initialized"] is True and ctx["groups"][0]["enabled"] is True

    # A per-group save, read back through the console and found in the
    # record where the bot's handlers read their per-group settings.
    status, body = api.call("PUT", f"/api/admin/modules/anti-spam/settings?self_id={BOT}&group_id={GROUP}",
                            {"max_messages": 9, "action": "kick"})
    assert (status, body["data"]) == (200, True), body
    status, body = api.call("GET", f"/api/admin/modules/anti-spam?self_id={BOT}&group_id={GROUP}")
    assert body["data"]["settings"]["max_messages"] == 9 and body["data"]["settings"]["action"] == "kick"
    doc = api.document()
    override = record_of(doc, GROUP)["account_group_settings"][BOT]["modules"]["anti-spam"]
    assert override["max_messages"] == 9 and override["action"] == "kick" and override["window_seconds"] == 5
    assert doc["logs"][-1]["action"] == "编辑记录" and doc["logs"][-1]["module"] == "group-authorizations"

    # A global save: defaults plus the body, validated as a whole.
    status, body = api.call("PUT", f"/api/admin/modules/anti-spam/settings?self_id={BOT}&group_id=__global__",
                            {"window_seconds": 7})
    assert (status, body["data"]) == (200, True), body
    status, body = api.call("GET", "/api/admin/modules/anti-spam?group_id=__global__")
    settings = body["data"]["settings"]
    assert settings["window_seconds"] == 7 and settings["action"] in ("warn", "mute", "kick")
    doc = api.document()
    assert doc["settings"]["anti-spam"]["window_seconds"] == 7
    assert doc["logs"][-1]["action"] == "更新配置" and doc["logs"][-1]["module"] == "anti-spam"

    # The dashboard counts what is stored.
    status, body = api.call("GET", "/api/admin/dashboard")
    assert status == 200 and body["data"]["configured_modules"] >= 1 and body["data"]["operation_logs"] >= 2
    status, body = api.call("GET", "/api/admin/catalog")
    assert status == 200 and any(p["id"] == "anti-spam" for p in body["data"])


def test_records_initialised_in_any_form_the_bot_accepts_keep_their_settings(program, workdir, make_fake):
    """A record written by hand or by an older version may say "initialized"
    as a text or a number: the console takes it as initialised exactly when
    the bot does, so its save keeps the group's settings and its time."""
    own = {"features": {"anti-spam": True}, "modules": {"anti-spam": {"max_messages": 3}}, "templates": {}}
    forms = {"20011": "true", "20012": 1, "20013": "1", "20014": "开启", "20015": False}
    rows = [row(i, "group-authorizations", {
        "group_id": g, "owner_qq": "30003", "deputy_owner_qq": [], "initialized": form,
        "initialized_at": "2025-01-02T03:04:05+08:00", "enabled": True, "group_settings": own,
    }) for i, (g, form) in enumerate(forms.items())]
    write_data(workdir, {"group-authorizations": rows})
    api = Api(program, workdir, make_fake, groups=[(g, "群" + g, 5) for g in forms])
    try:
        status, body = api.call("GET", f"/api/admin/group-authorizations?self_id={BOT}")
        assert status == 200, body
        listed = {i["values"]["group_id"]: i["values"]["initialized"] for i in body["data"]["items"]}
        assert listed == {g: form is not False for g, form in forms.items()}
        status, body = api.call("GET", f"/api/admin/modules/anti-spam?self_id={BOT}&group_id=20011")
        assert status == 200, body
        assert {g["group_id"]: g["initialized"] for g in body["data"]["feature_context"]["groups"]} == listed
        # The group's own override is what the page shows, and a per-group
        # save is taken.
        assert body["data"]["settings"]["max_messages"] == 3
        status, body = api.call("PUT", f"/api/admin/modules/anti-spam/settings?self_id={BOT}&group_id=20012",
                                {"max_messages": 4})
        assert (status, body.get("data")) == (200, True), body

        for g, form in forms.items():
            status, body = api.call("PUT", f"/api/admin/group-authorizations/{g}?self_id={BOT}",
                                    {"owner_qq": "30003", "enabled": True})
            assert status == 200, (g, body)
        doc = api.document()
        for g, form in forms.items():
            values = record_of(doc, g)
            assert values["initialized"] is True
            kept = values["group_settings"]["modules"].get("anti-spam") == {"max_messages": 3}
            kept_at = values["initialized_at"] == "2025-01-02T03:04:05+08:00"
            # Not initialised for the bot either: starts afresh.
            assert (kept, kept_at) == ((False, False) if form is False else (True, True)), (g, form, values)
    finally:
        api.close()


def test_bad_bodies_are_refused_and_nothing_is_written(api):
    path = "/api/admin/modules/anti-spam/settings?group_id=__global__"
    before = settled_data(api.data_file)
    cases = [
        (b"{not json", "请求格式无效"),
        (b"[1, 2]", "请求格式无效"),
        (b'{"window_seconds": "5"}', "检测时间（秒）必须是整数"),
        (b'{"window_seconds": 5.5}', "检测时间（秒）必须是整数"),
        (b'{"enabled": "yes"}', "启用刷屏监控必须是开关值"),
        (b'{"no_such_key": 1}', '配置项 "no_such_key" 不属于刷屏检测'),
        (b'{"window_seconds": 0}', "检测时间必须大于 0"),
        (b'{"window_seconds": 5' + b" " * (1 << 20) + b"}", "请求格式无效"),
    ]
    for raw, message in cases:
        status, reply = api.raw("PUT", path, raw)
        assert status == 400 and reply["message"] == message, (raw[:40], reply)
    status, reply = api.call("PUT", "/api/admin/modules/nope/settings", {})
    assert (status, reply["message"]) == (404, "模块不存在")
    status, reply = api.call("PUT", "/api/admin/modules/variables/settings", {})
    assert (status, reply["message"]) == (405, "变量列表由插件统一维护，不支持手动修改")
    assert settled_data(api.data_file) == before


def test_deeply_nested_bodies_are_refused_and_the_program_lives(api):
    before = settled_data(api.data_file)
    cases = [
        (f"/api/admin/modules/lists/items?self_id={BOT}&group_id={GROUP}",
         '"qq":"30003","list_type":"black",', 400000),
        ("/api/admin/modules/services/items", '"host":"127.0.0.1","port":3001,"token":"t",', 100000),
    ]
    for path, fields, depth in cases:
        body = "{" + fields + '"x":' + "[" * depth + "]" * depth + "}"
        status, reply = api.raw("POST", path, body.encode())
        assert (status, reply["message"]) == (400, "请求格式无效"), (path, reply)
    status, reply = api.call("GET", "/api/admin/profile")
    assert status == 200, reply
    assert settled_data(api.data_file) == before


def test_join_email_password_stays_secret(api):
    status, body = api.call("PUT", "/api/admin/modules/join-email/settings",
                            {"smtp_host": "smtp.example.com", "smtp_port": 465,
                             "sender": "Bot <bot@example.com>", "password": PASSWORD})
    assert (status, body.get("data")) == (200, True), body
    status, body = api.call("GET", "/api/admin/modules/join-email")
    settings = body["data"]["settings"]
    assert settings["password_configured"] is True and settings["sender"] == "bot@example.com"
    assert "password" not in settings
    assert PASSWORD.encode() not in stored_bytes(api.data_file)
    assert PASSWORD not in api.run.stdout and PASSWORD not in json.dumps(body)

    # An empty form switches mail off and forgets the password.
    status, body = api.call("PUT", "/api/admin/modules/join-email/settings", {})
    assert (status, body.get("data")) == (200, True), body
    status, body = api.call("GET", "/api/admin/modules/join-email")
    assert body["data"]["settings"] == {"password_configured": False}
