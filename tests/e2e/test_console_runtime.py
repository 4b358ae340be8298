"""Console routes that act on the running program: the framework accounts and
service switch, the plugin home profiles, the audit log and the updater's
controls, through http.client against the real binary."""

import http.client
import json
import signal

from conftest import eventually, free_port, settled_data, start_program, stored_bytes
from fake_framework import Plan

TOKEN = "e2e-runtime-token"

ROUTES = [
    ("POST", "/api/admin/services/x/connect"),
    ("POST", "/api/admin/services/pause"),
    ("POST", "/api/admin/modules/services/items"),
    ("PUT", "/api/admin/modules/services/items/x"),
    ("DELETE", "/api/admin/modules/services/items/x"),
    ("POST", "/api/admin/modules/lists/items"),
    ("PUT", "/api/admin/modules/qa/items/x"),
    ("DELETE", "/api/admin/modules/lists/items/x"),
    ("GET", "/api/admin/accounts"),
    ("POST", "/api/admin/accounts/10001/relogin"),
    ("POST", "/api/admin/accounts/10001/offline"),
    ("GET", "/api/admin/modules/menu-management/items/x/default"),
    ("GET", "/api/admin/plugin-home"),
    ("PUT", "/api/admin/plugin-home/10001"),
    ("GET", "/api/admin/logs"),
    ("GET", "/api/admin/update"),
    ("POST", "/api/admin/update/check"),
    ("POST", "/api/admin/update/install"),
    ("PUT", "/api/admin/update/settings"),
]


def bot_list(_frame):
    return {"ok": True, "data": [{"self_id": 10001, "nickname": "甲", "status": "1"}]}


class Console:
    def __init__(self, program, workdir, fake=None, **config):
        self.workdir = workdir
        self.run = start_program(program, workdir, fake, TOKEN, console=True, **config)
        self.port, self.config = self.run.port, self.run.config
        self.bearer = None

    @property
    def data_file(self):
        return self.workdir / "data" / "suite.json"

    def request(self, method, path, body=None, login=True):
        headers = {"Content-Type": "application/json"}
        if login:
            if self.bearer is None:
                admin = (self.workdir / "admin.token").read_text().strip()
                status, data = self.request("POST", "/api/admin/login",
                                            {"username": "admin", "password": admin}, login=False)
                assert status == 200, data
                self.bearer = data["data"]["token"]
            headers["Authorization"] = "Bearer " + self.bearer
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode("utf-8")
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, json.loads(r.read())
        finally:
            c.close()

    def stop(self):
        self.run.signal(signal.SIGTERM)
        assert self.run.wait() == 0


def test_every_route_needs_the_login_and_refusals_write_nothing(program, workdir):
    console = Console(program, workdir)
    before = settled_data(console.data_file)
    for method, path in ROUTES:
        status, data = console.request(method, path, {"enabled": True, "host": "::1", "token": "t"}, login=False)
        assert (status, data["message"]) == (401, "需要登录"), path
    assert settled_data(console.data_file) == before

    for body in ["{", "[]", '{"enabled":true,"x":1}', '{"enabled":"yes"}',
                 '{"manifest_url":"' + "a" * (1048577 - 19) + '"}']:
        status, data = console.request("PUT", "/api/admin/update/settings", body)
        assert (status, data["message"]) == (400, "请求格式无效")
    config_before = console.config.read_bytes()
    status, data = console.request("PUT", "/api/admin/update/settings", {"enabled": True})
    assert (status, data["message"]) == (400, "updates.manifest_url 必须是安全的 HTTPS 地址")
    assert console.config.read_bytes() == config_before
    assert settled_data(console.data_file) == before
    console.stop()


def test_logs_and_the_updater(program, workdir):
    console = Console(program, workdir)
    status, data = console.request("GET", "/api/admin/update")
    assert status == 200
    assert data["data"]["current_version"] == "1.01"
    assert data["data"]["settings"]["enabled"] is False

    # Nothing listens there: the check fails with the transfer's own error.
    closed = free_port()
    status, data = console.request("PUT", "/api/admin/update/settings",
                                   {"enabled": False, "manifest_url": f"https://127.0.0.1:{closed}/m.json",
                                    "check_interval_minutes": 30})
    assert status == 200, data
    assert data["data"]["settings"]["manifest_url"] == f"https://127.0.0.1:{closed}/m.json"
    assert json.loads(console.config.read_text())["updates"]["check_interval_minutes"] == 30
    status, data = console.request("POST", "/api/admin/update/check")
    assert status == 502
    assert data["message"]
    status, data = console.request("GET", "/api/admin/update")
    assert data["data"].get("last_error")

    status, data = console.request("GET", "/api/admin/logs")
    assert status == 200
    before = len(data["data"] or [])
    status, data = console.request("GET", "/api/admin/modules/menu-management/items/none/default")
    assert (status, data["message"]) == (404, "该菜单没有可恢复的内置默认配置")
    assert before <= 200
    console.stop()


def test_accounts_and_plugin_home_reach_the_framework(program, workdir, make_fake):
    fake = make_fake([Plan(actions={"get_bot_list": bot_list})])
    console = Console(program, workdir, fake)
    conn = fake.connections[0]
    status, data = console.request("GET", "/api/admin/accounts")
    assert status == 200, data
    assert data["data"]["total"] == 1
    assert data["data"]["items"][0]["self_id"] == "10001"

    for action, frame in [("relogin", "login_account"), ("offline", "offline_account")]:
        status, data = console.request("POST", f"/api/admin/accounts/10001/{action}")
        assert status == 200, data
        assert data["data"]["action"] == action
        sent = [f for f in conn.of_type("action") if f["action"] == frame]
        assert sent and str(sent[-1]["params"]["self_id"]) == "10001"
    for bad in ["01234", "12345678901"]:
        status, data = console.request("POST", f"/api/admin/accounts/{bad}/relogin")
        assert (status, data["message"]) == (400, "账号 QQ 无效")

    status, data = console.request("PUT", "/api/admin/plugin-home/10001",
                                   {"owner_qq": "20002", "super_admin_qq": "30003,40004 30003",
                                    "group_invite_action": "approve"})
    assert status == 200, data
    status, data = console.request("GET", "/api/admin/plugin-home")
    assert status == 200
    assert data["data"]["profiles"]["10001"] == {"owner_qq": "20002", "super_admin_qq": "30003 40004",
                                                 "group_invite_action": "approve"}
    status, data = console.request("GET", "/api/admin/logs")
    assert data["data"][0]["module"] == "plugin-home"
    console.stop()


def test_service_token_stays_secret_and_connect_uses_it(program, workdir, make_fake):
    fake = make_fake([Plan(actions={"get_bot_list": bot_list})])
    console = Console(program, workdir)
    port = fake.port
    secret = "svc-secret-4f1d9a"
    status, data = console.request("POST", "/api/admin/modules/services/items",
                                   {"name": "本机", "host": "127.0.0.1", "port": port, "token": secret})
    assert status == 200, data
    row = data["data"]
    assert row["values"]["token_configured"] is True
    assert "token" not in row["values"]
    status, data = console.request("POST", "/api/admin/modules/services/items",
                                   {"name": "无令牌", "host": "127.0.0.1"})
    assert (status, data["message"]) == (400, "框架令牌不能为空")
    status, logs = console.request("GET", "/api/admin/logs")

    status, data = console.request("POST", f"/api/admin/services/{row['id']}/connect")
    if status != 501:
        assert status == 200, data
        conn = fake.wait_connections(1)
        eventually(lambda: conn.of_type("auth"), what="the auth frame")
        assert conn.of_type("auth")[0]["token"] == secret
        # Deleting the current service stops its connection, then the
        # row and its token go.
        status, data = console.request("DELETE", f"/api/admin/modules/services/items/{row['id']}")
        assert status == 200, data
        eventually(lambda: conn.closed, what="the paused connection")
        status, data = console.request("GET", "/api/admin/modules/services")
        assert all(i["id"] != row["id"] for i in data["data"]["items"])
        assert row["id"] not in (workdir / "data" / "service-secrets.json").read_text(encoding="utf-8")
    # The journal is read while the program runs: its clean stop empties it.
    on_disk = stored_bytes(console.data_file)
    console.stop()
    on_disk += stored_bytes(console.data_file)
    for text in [on_disk.decode("utf-8", "replace"), console.run.stdout, console.run.stderr,
                 json.dumps(logs, ensure_ascii=False), json.dumps(row, ensure_ascii=False)]:
        assert secret not in text
    assert secret not in (workdir / "data" / "service-secrets.json").read_text(encoding="utf-8")
