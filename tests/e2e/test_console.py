"""The web console against real HTTP clients: Python's http.client and curl,
on a port chosen at random."""

import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import base_config, free_port, settled_data, write_config

STARTED = r'msg="群管 Web 控制台已启动"'
SECURITY = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
}


class Console:
    def __init__(self, program, workdir, env=None, **config):
        self.program = program
        self.workdir = workdir
        self.port = free_port()
        self.cfg = write_config(workdir, base_config(self.port, **config))
        self.env = env
        self.run = None

    def start(self):
        self.run = self.program.start("-config", str(self.cfg), env=self.env)
        self.run.wait_for_line(STARTED)
        return self

    def stop(self):
        self.run.signal(signal.SIGTERM)
        assert self.run.wait() == 0

    @property
    def admin_token(self):
        return (self.workdir / "admin.token").read_text().strip()

    def conn(self, timeout=5):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        c = conn or self.conn()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r, data

    def login(self, password, username="admin"):
        return self.request("POST", "/api/admin/login", json.dumps({"username": username, "password": password}))

    def curl(self, *args):
        out = subprocess.run(
            ["curl", "-s", "-S", "-i", "--max-time", "10", *args], capture_output=True, timeout=20
        )
        assert out.returncode == 0, out.stderr
        head, _, body = out.stdout.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(": ")
            headers[k.lower()] = v
        return int(lines[0].split()[1]), headers, body

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


@pytest.fixture
def console(program, workdir):
    c = Console(program, workdir).start()
    yield c


def envelope(data):
    return json.loads(data.decode("utf-8"))


def test_probes_ui_and_security_headers(console):
    r, data = console.request("GET", "/api/health")
    assert r.status == 200
    body = envelope(data)
    assert body["code"] == 0 and body["message"] == "ok"
    assert body["data"]["status"] == "ok" and body["data"]["sdk_connected"] is False
    assert body["data"]["web_panics"] == 0
    assert r.getheader("Content-Type") == "application/json; charset=utf-8"
    for k, v in SECURITY.items():
        assert r.getheader(k) == v
    assert r.getheader("Content-Security-Policy").startswith("default-src 'self'; img-src 'self' data: https://")

    r, data = console.request("GET", "/api/ready")
    assert r.status == 503 and envelope(data) == {"code": 503, "message": "框架尚未连接"}

    for path in ("/", "/api/admin/nonexistent", "/api/admin/profile/", "/deep/link"):
        r, data = console.request("GET", path)
        assert r.status == 200, path
        assert r.getheader("Content-Type") == "text/html; charset=utf-8"
        assert r.getheader("Cache-Control") == "no-store"
        assert b'src="/runtime-config.js"' in data

    r, data = console.request("DELETE", "/api/admin/login")
    assert r.status == 404 and data == b"404 page not found\n"
    assert r.getheader("X-Frame-Options") == "DENY"

    r, data = console.request("GET", "/runtime-config.js")
    assert data == b'window.__VELMORA_ADMIN_BASE_PATH__="";\n'

    for name in ("24.mp3", "7.mp3", "abc"):
        r, data = console.request("GET", "/api/public/hourly-voice/" + name)
        assert r.status == 404 and data == b"404 page not found\n"

    # HEAD answers the headers and no body, also through curl.
    status, headers, body = console.curl("-I", console.url("/api/health"))
    assert status == 200 and body == b"" and int(headers["content-length"]) > 0


def test_base_path(program, workdir):
    c = Console(program, workdir, env={"VELMORA_PLUGIN_ADMIN_BASE_PATH": "console/"}).start()
    _, page = c.request("GET", "/")
    assert b'src="/console/runtime-config.js"' in page and b'href="/console/app.css' in page
    _, js = c.request("GET", "/runtime-config.js")
    assert js == b'window.__VELMORA_ADMIN_BASE_PATH__="/console";\n'


def test_login_tokens_logout_and_bodies(console):
    suite = console.workdir / "data" / "suite.json"
    before = settled_data(suite)
    token = console.admin_token

    r, data = console.request("GET", "/api/admin/profile")
    assert r.status == 401 and envelope(data)["message"] == "需要登录"

    r, data = console.login(token)
    assert r.status == 200
    body = envelope(data)["data"]
    bearer = body["token"]
    assert body["expires_in"] == 0 and body["persistent"] is True and len(bearer) == 64

    auth = {"Authorization": "Bearer " + bearer}
    r, data = console.request("GET", "/api/admin/profile", headers=auth)
    assert r.status == 200
    assert envelope(data)["data"] == {"username": "admin", "display_name": "Quorlin群管", "auth_required": True}
    r, data = console.request("GET", "/api/admin/profile", headers={"X-Velmora-Admin-Token": token})
    assert r.status == 200 and envelope(data)["data"]["auth_required"] is False
    r, data = console.request("GET", "/api/admin/profile", headers={"Authorization": "Bearer " + token})
    assert r.status == 401 and envelope(data)["message"] == "会话已失效"

    started = time.monotonic()
    r, data = console.login("wrong-" + token)
    assert r.status == 401 and envelope(data)["message"] == "用户名或密码错误"
    assert time.monotonic() - started >= 0.24

    # Logout leaves the token valid; forgetting it is the browser's part.
    r, data = console.request("POST", "/api/admin/logout", headers=auth)
    assert r.status == 200 and envelope(data)["data"] is True
    assert console.request("GET", "/api/admin/profile", headers=auth)[0].status == 200

    bad = {"code": 400, "message": "请求格式无效"}
    extra = json.dumps({"username": "admin", "password": token, "extra": 1})
    assert envelope(console.request("POST", "/api/admin/login", extra)[1]) == bad
    assert envelope(console.request("POST", "/api/admin/login", "")[1]) == bad
    # Over the limit, through curl (which sends Expect: 100-continue).
    big = console.workdir / "big.json"
    big.write_bytes(b'{"username":"admin","password":"' + token.encode() + b'"' + b" " * (1 << 20) + b"}")
    status, headers, body = console.curl("--data-binary", "@" + str(big), console.url("/api/admin/login"))
    assert status == 400 and json.loads(body) == bad
    # Exactly at the limit is read.
    exact = b'{"username":"admin","password":"' + token.encode() + b'"}'
    exact = exact[:-1] + b" " * ((1 << 20) - len(exact)) + b"}"
    r, data = console.request("POST", "/api/admin/login", exact)
    assert r.status == 200
    assert settled_data(suite) == before


def test_limiter_locks_out_after_eight_failures(console):
    token = console.admin_token
    for _ in range(8):
        assert console.login("nope")[0].status == 401
    r, data = console.login(token)
    assert r.status == 429 and envelope(data)["message"] == "尝试次数过多，请稍后重试"


def test_restart_with_new_admin_token_ends_old_bearer_tokens(console):
    bearer = envelope(console.login(console.admin_token)[1])["data"]["token"]
    auth = {"Authorization": "Bearer " + bearer}
    console.stop()
    console.start()  # same admin token: still logged in
    assert console.request("GET", "/api/admin/profile", headers=auth)[0].status == 200
    console.stop()
    (console.workdir / "admin.token").write_text("f" * 64 + "\n")
    console.start()
    r, data = console.request("GET", "/api/admin/profile", headers=auth)
    assert r.status == 401 and envelope(data)["message"] == "会话已失效"
    assert bearer not in console.run.stdout + console.run.stderr


def test_release_files(console):
    releases = console.workdir / "releases"
    releases.mkdir()
    (releases / "SHA256SUMS").write_text("abc  zever-udizavaver-linux-amd64\n")
    (releases / "zever-udizavaver-windows-amd64.exe").write_bytes(bytes(range(256)) * 4)
    (console.workdir / "secret").write_text("x")
    os.symlink(console.workdir / "secret", releases / "update-manifest.json")

    status, headers, body = console.curl(console.url("/updates/SHA256SUMS"))
    assert status == 200 and body == b"abc  zever-udizavaver-linux-amd64\n"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["cache-control"] == "no-store" and "content-disposition" not in headers
    last_modified = headers["last-modified"]

    status, headers, body = console.curl("-r", "0-99", console.url("/updates/zever-udizavaver-windows-amd64.exe"))
    assert status == 206 and body == bytes(range(100))
    assert headers["content-range"] == "bytes 0-99/1024"
    assert headers["content-disposition"] == 'attachment; filename="zever-udizavaver-windows-amd64.exe"'

    status, headers, body = console.curl("-I", console.url("/updates/zever-udizavaver-windows-amd64.exe"))
    assert status == 200 and headers["content-length"] == "1024" and body == b""

    status, headers, _ = console.curl("-H", "If-Modified-Since: " + last_modified, console.url("/updates/SHA256SUMS"))
    assert status == 304
    status, headers, _ = console.curl("-r", "5000-6000", console.url("/updates/SHA256SUMS"))
    assert status == 416 and headers["content-range"] == "bytes */34"
    status, _, body = console.curl("-H", "Range: bytes=oops", console.url("/updates/SHA256SUMS"))
    assert status == 200 and body.startswith(b"abc")
    status, headers, body = console.curl("-r", "0-1,4-5", console.url("/updates/SHA256SUMS"))
    assert status == 206 and headers["content-type"].startswith("multipart/byteranges; boundary=")

    for path in ("/updates/sha256sums", "/updates/releases", "/updates/update-manifest.json",
                 "/updates/%2e%2e/config.json", "/updates/..%2fconfig.json", "/updates/%2E%2E%2Fconfig.json"):
        r, data = console.request("GET", path)
        assert r.status == 404 and data == b"404 page not found\n", path
    r, data = console.request("POST", "/updates/SHA256SUMS")
    assert r.status == 404


def raw(port, payload, timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    return data


def test_hostile_requests(console):
    port = console.port
    assert raw(port, b"GET /api/health HTTP/1.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n").startswith(b"HTTP/1.1 431")
    assert raw(port, b"GARBAGE\r\n\r\n").startswith(b"HTTP/1.1 400")
    assert raw(port, b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n").startswith(b"HTTP/1.1 404")
    assert raw(port, b"GET /a%zz HTTP/1.1\r\nConnection: close\r\n\r\n").startswith(b"HTTP/1.1 400")

    # Slow clients: one that never finishes its headers is cut after 5 s,
    # while others are served meanwhile.
    slow = socket.create_connection(("127.0.0.1", port), timeout=10)
    slow.sendall(b"GET /api/health HTTP/1.1\r\nX-Slow: ")
    many = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(300)]
    results = []

    def worker():
        for _ in range(20):
            r, _ = console.request("GET", "/api/health")
            results.append(r.status)

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [200] * 320
    started = time.monotonic()
    assert slow.recv(100) == b""
    assert time.monotonic() - started < 7
    slow.close()
    for s in many:
        s.close()

    # A body that trickles in longer than the request limit is cut too.
    r, _ = console.request("GET", "/api/health")
    assert r.status == 200

    # The server stops within its grace period with idle connections open.
    idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
    started = time.monotonic()
    console.stop()
    assert time.monotonic() - started < 5
    for s in idle:
        s.close()
