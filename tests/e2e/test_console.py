"""The web console against real HTTP clients: Python's http.client and curl,
on a port chosen at random."""

import http.client
import json
import os
import resource
import selectors
import socket
import subprocess
import threading
import time

import pytest

from conftest import Restartable, check_latency, eventually, settled_data, start_program
SECURITY = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
}


class Console(Restartable):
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
        return self.post("/api/admin/login", json.dumps({"username": username, "password": password}))

    def post(self, path, body, headers=None):
        return self.request("POST", path, body, {"Content-Type": "application/json", **(headers or {})})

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
    assert body["expires_in"] == 86400 and body["persistent"] is False and len(bearer) == 64
    assert r.getheader("Cache-Control") == "no-store"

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

    # Each login has its own token; logout ends that one only.
    other = envelope(console.login(token)[1])["data"]["token"]
    assert other != bearer
    r, data = console.request("POST", "/api/admin/logout", headers=auth)
    assert r.status == 200 and envelope(data)["data"] is True
    r, data = console.request("GET", "/api/admin/profile", headers=auth)
    assert r.status == 401 and envelope(data)["message"] == "会话已失效"
    assert console.request("GET", "/api/admin/profile", headers={"Authorization": "Bearer " + other})[0].status == 200

    bad = {"code": 400, "message": "请求格式无效"}
    extra = json.dumps({"username": "admin", "password": token, "extra": 1})
    assert envelope(console.post("/api/admin/login", extra)[1]) == bad
    assert envelope(console.post("/api/admin/login", "")[1]) == bad
    # Over the limit, through curl (which sends Expect: 100-continue).
    big = console.workdir / "big.json"
    big.write_bytes(b'{"username":"admin","password":"' + token.encode() + b'"' + b" " * (1 << 20) + b"}")
    status, headers, body = console.curl("-H", "Content-Type: application/json", "--data-binary", "@" + str(big),
                                         console.url("/api/admin/login"))
    assert status == 400 and json.loads(body) == bad
    # A login's body is read up to 8 KiB: exactly that is read, a byte more
    # is not.
    exact = b'{"username":"admin","password":"' + token.encode() + b'"}'
    exact = exact[:-1] + b" " * ((8 << 10) - len(exact)) + b"}"
    r, data = console.post("/api/admin/login", exact)
    assert r.status == 200
    r, data = console.post("/api/admin/login", exact[:-1] + b" }")
    assert r.status == 400 and envelope(data) == bad
    # With a valid session, a body of exactly 1 MiB is read (and checked:
    # refused by the page's rules); a byte more is not, nor 8 KiB and a byte
    # without a session.
    settings = "/api/admin/modules/anti-spam/settings"
    page = b'{"not_a_field": 1}'
    page = page[:-1] + b" " * ((1 << 20) - len(page)) + b"}"
    json_type = {"Content-Type": "application/json"}
    r, data = console.request("PUT", settings, page, {**json_type, "Authorization": "Bearer " + other})
    assert r.status == 400 and envelope(data)["message"].startswith("配置项"), data[:200]
    r, data = console.request("PUT", settings, page[:-1] + b" }", {**json_type, "Authorization": "Bearer " + other})
    assert r.status == 400 and envelope(data) == bad
    r, data = console.request("PUT", settings, page[:(8 << 10) + 1], json_type)
    assert r.status == 401 and envelope(data)["message"] == "需要登录"
    assert settled_data(suite) == before


def test_limiter_locks_out_after_eight_failures(console):
    token = console.admin_token
    for _ in range(8):
        assert console.login("nope")[0].status == 401
    r, data = console.login(token)
    assert r.status == 429 and envelope(data)["message"] == "尝试次数过多，请稍后重试"


def test_a_stale_admin_header_locks_nobody_out(console):
    """Managed mode: the framework's one address carries every request. A
    wrong X-Velmora-Admin-Token counts only when it decides the answer, and
    no valid credential of that address is ever refused."""
    token = console.admin_token
    bearer = {"Authorization": "Bearer " + envelope(console.login(token)[1])["data"]["token"]}
    stale = {"X-Velmora-Admin-Token": "stale-" + token}
    for _ in range(10):
        assert console.request("GET", "/api/admin/profile", headers={**stale, **bearer})[0].status == 200
    for _ in range(8):
        assert console.request("GET", "/api/admin/profile", headers=stale)[0].status == 401
    r, data = console.request("GET", "/api/admin/profile", headers=stale)
    assert r.status == 429 and envelope(data)["message"] == "尝试次数过多，请稍后重试"
    assert console.request("GET", "/api/admin/profile", headers={"X-Velmora-Admin-Token": token})[0].status == 200
    assert console.request("GET", "/api/admin/profile", headers={**stale, **bearer})[0].status == 200
    assert console.login(token)[0].status == 200


@pytest.mark.timed
def test_guesses_from_many_addresses_are_rationed_and_the_right_password_still_logs_in(console):
    """Every 127.x address is this machine, so a guesser can use a new
    address for each try: failed logins of all addresses together get a few
    answers a second, each after the plain wait, and the rest are refused at
    once, while the right password is answered at once."""
    port = console.port

    def login(source, password):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
        try:
            started = time.monotonic()
            r, _ = console.request("POST", "/api/admin/login",
                                   json.dumps({"username": "admin", "password": password}),
                                   {"Content-Type": "application/json"}, conn=c)
            return r.status, time.monotonic() - started
        finally:
            c.close()

    guesses = []
    threads = [threading.Thread(target=lambda i=i: guesses.append(login(f"127.0.1.{i + 1}", f"guess-{i}")))
               for i in range(40)]
    for t in threads:
        t.start()
    # While guesses are under way, the operator logs in.
    eventually(lambda: guesses, what="the first guess answered")
    status, took = login("127.0.2.1", console.admin_token)
    assert status == 200, (status, took, guesses)
    check_latency("the operator's login took", took, 3, guesses)
    for t in threads:
        t.join(60)
    statuses = [s for s, _ in guesses]
    assert len(statuses) == 40 and set(statuses) <= {401, 429}, guesses
    # Past the rate they are refused; none waits behind the others (one at
    # a time, the last would wait 10 s). That bound holds in every build.
    assert statuses.count(429) >= 20, guesses
    assert max(took for _, took in guesses) < 5, guesses


def test_restart_ends_every_session(console):
    bearer = envelope(console.login(console.admin_token)[1])["data"]["token"]
    auth = {"Authorization": "Bearer " + bearer}
    assert console.request("GET", "/api/admin/profile", headers=auth)[0].status == 200
    console.stop()
    console.start()  # same admin token: the session lived in memory only
    r, data = console.request("GET", "/api/admin/profile", headers=auth)
    assert r.status == 401 and envelope(data)["message"] == "会话已失效"
    bearer = envelope(console.login(console.admin_token)[1])["data"]["token"]
    console.stop()
    (console.workdir / "admin.token").write_text("f" * 64 + "\n")
    console.start()
    assert console.request("GET", "/api/admin/profile", headers={"Authorization": "Bearer " + bearer})[0].status == 401
    assert envelope(console.login("f" * 64)[1])["code"] == 0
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


def raw(port, payload, timeout=5.0, source="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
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
    # as are 300 that send nothing, while others are served meanwhile, from
    # their address and from others (every 127.0.0.0/8 address is this
    # machine).
    slow = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.3", 0))
    slow.sendall(b"GET /api/health HTTP/1.1\r\nX-Slow: ")
    many = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(300)]
    assert health_from(port, "127.0.0.1")
    assert closed_by_server(many[0])
    results = []

    def worker():
        for _ in range(20):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=("127.0.0.2", 0))
            r, _ = console.request("GET", "/api/health", conn=c)
            c.close()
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
    # The address has its places back once the server has seen the closes.
    eventually(lambda: raw(port, b"GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n").startswith(b"HTTP/1.1 200"),
               what="the places of closed connections given back")

    # The server stops within its grace period with idle connections open.
    idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
    started = time.monotonic()
    console.stop()
    assert time.monotonic() - started < 5
    for s in idle:
        s.close()


HEALTH_KEPT_ALIVE = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# The console's cheapest answer: the sanitizer build spends twice the CPU
# on a health request, which thousands of them at once make seconds.
SCRIPT_KEPT_ALIVE = b"GET /runtime-config.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def answered(data):
    """Whether data holds a whole answer (head and Content-Length body); the
    answer must be a 200."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    assert head.startswith(b"HTTP/1.1 200"), head
    length = int([h for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0].split(b":")[1])
    assert len(body) <= length, data
    return len(body) == length


def keep_alive(port, source, request=HEALTH_KEPT_ALIVE):
    """A connection from source that has had one request answered and stays
    open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(source, 0))
    s.sendall(request)
    data = b""
    while not answered(data):
        chunk = s.recv(65536)
        assert chunk, ("closed before its answer", data)
        data += chunk
    return s


def keep_alive_side_by_side(port, sources, into, request=HEALTH_KEPT_ALIVE, in_flight=64, timeout=60.0):
    """keep_alive for each of sources, side by side: appends the connections
    to into in the order of sources (each as it is opened, so that the
    caller closes them also when this fails). At most in_flight wait for their
    answers at once: each request is read soon after its accept, well within
    the server's 5 s for a request's headers, however slow the machine."""
    sel = selectors.DefaultSelector()
    todo = iter(range(len(sources)))
    base = len(into)
    received = {}
    deadline = time.monotonic() + timeout

    def open_next():
        i = next(todo, None)
        if i is None:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        into.append(s)
        s.setblocking(False)
        s.bind((sources[i], 0))
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, i)

    try:
        for _ in range(in_flight):
            open_next()
        while sel.get_map():
            left = deadline - time.monotonic()
            assert left > 0, f"{len(sel.get_map())} of {len(sources)} connections unanswered after {timeout}s"
            for key, events in sel.select(min(left, 1.0)):
                s, i = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    assert error == 0, (sources[i], os.strerror(error))
                    assert s.send(request) == len(request)
                    sel.modify(s, selectors.EVENT_READ, i)
                    continue
                chunk = s.recv(65536)
                data = received.get(i, b"") + chunk
                assert chunk, ("closed before its answer", sources[i], data)
                if not answered(data):
                    received[i] = data
                    continue
                received.pop(i, None)
                sel.unregister(s)
                open_next()
    finally:
        sel.close()
        for s in into[base:]:
            s.settimeout(15)


def health_from(port, source):
    try:
        return raw(port, b"GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n", source=source).startswith(
            b"HTTP/1.1 200")
    except OSError:
        return False


def closed_by_server(s):
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        return False


# The span within which a connection's progress counts once
# (HttpLimits::progress_credit).
CREDIT = 1.0


def places_of(pid):
    """The console's places: 4,096, cut to half of the program's open-file
    limit."""
    soft, _ = soft_open_files(pid)
    return 4096 if soft == "unlimited" else min(4096, int(soft) // 2)


def test_idle_connections_lock_nobody_out(console):
    """Keep-alive connections waiting for a request give their places to new
    ones, the stalest first: kept-alive connections from eight addresses in
    every place of the console (4,096) hold nobody out, the operator's own
    address included.

    The three whose order is checked are opened first, each more than a
    credit after the one before, so that their order is the order of their
    progress; the rest, opened side by side after them, fill the places in
    seconds, also in the sanitizer build on a loaded machine. The room is
    checked seconds after the last request of every connection, far within
    the program's 60 s for an idle one, and nobody is closed before the
    newcomer comes: the two closed are closed for it and the operator."""
    port = console.port
    places = places_of(console.run.proc.pid)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = places + 256
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip(f"this process cannot hold {places} connections (hard descriptor limit {hard})")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    held = []
    try:
        for i in range(3):
            if held:
                time.sleep(CREDIT + 0.2)
            held.append(keep_alive(port, f"127.0.0.{11 + i}"))
        time.sleep(CREDIT + 0.2)
        started = time.monotonic()
        keep_alive_side_by_side(port, [f"127.0.0.{11 + i % 8}" for i in range(3, places)], held, SCRIPT_KEPT_ALIVE)
        print(f"{places - 3} connections opened side by side in {time.monotonic() - started:.1f}s")
        assert len(held) == places
        assert [i for i, s in enumerate(held) if closed_by_server_yet(s)] == []
        # A newcomer that stays: the total is full again after it.
        held.append(keep_alive(port, "127.0.0.30"))
        assert closed_by_server(held[0])
        eventually(lambda: health_from(port, "127.0.0.1"), timeout=20, what="the operator's address served")
        assert closed_by_server(held[1])
        # The rest all hold their places, the third-stalest included.
        assert [i for i, s in enumerate(held[2:], 2) if closed_by_server_yet(s)] == []
    finally:
        for s in held:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def closed_by_server_yet(s):
    """Whether the server has closed s already, without waiting."""
    timeout = s.gettimeout()
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.settimeout(timeout)


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def soft_open_files(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return soft, hard
    raise AssertionError("no open-files line")


def test_soft_descriptor_limit_is_raised_at_start(program, workdir):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 256:
        pytest.skip("the hard descriptor limit is too low to lower the soft one below it")
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))  # inherited by the program
    try:
        c = Console(program, workdir).start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    got_soft, got_hard = soft_open_files(c.run.proc.pid)
    assert got_soft != "256" and got_soft == got_hard or got_hard == "unlimited", (got_soft, got_hard)
    c.stop()


# The flood's places the console holds at least, before and after the save.
FLOOD_HELD = 200


def test_connection_flood_leaves_descriptors_for_data_saves(program, workdir, make_fake):
    """1,100 idle connections under a descriptor limit of 1,024: the console
    holds at most half of them, 512, and a member's 签到 is still saved."""
    from test_economy import BOT, MEMBER, MEMBERS, GROUPS, TOKEN, message, texts, write_group
    from fake_framework import Plan

    write_group(workdir)
    acts = {"get_group_member_list": MEMBERS, "get_group_list": GROUPS,
            "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
            "upload_group_image": {"ok": True, "data": {"type": "image", "data": {"file_id": "avatar-1"}}}}
    fake = make_fake([Plan(actions=acts)])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    flood = []
    run = None
    try:
        run = start_program(program, workdir, fake, TOKEN, console=True, bot_uins=[str(BOT)])
        port = run.port
        pid = run.proc.pid
        base = open_files(pid)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (1024, 1024))
        # The flood needs more descriptors than this process may have.
        if hard == resource.RLIM_INFINITY or hard >= 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))
        else:
            pytest.skip("this process cannot open 1,100 connections (hard descriptor limit below 2,048)")
        for i in range(1100):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((f"127.0.0.{10 + i % 40}", 0))  # 40 addresses, below their own cap each
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            flood.append(s)
        flooded = time.monotonic()
        # The console fills its places, and no more.
        eventually(lambda: open_files(pid) >= base + FLOOD_HELD, what="the console's places taken")
        conn = fake.connections[0]

        def sends():
            return [texts(a) for a in conn.of_type("action") if a.get("action") == "send_group_msg"]

        before = len(sends())
        fake.push(message("flood-1", "签到", MEMBER))
        eventually(lambda: any("签到成功" in t for t in sends()[before:]), what="the 签到 answer")
        answered = open_files(pid), time.monotonic() - flooded
        doc = json.loads(settled_data(workdir / "data" / "suite.json"))
        saved = open_files(pid), time.monotonic() - flooded
        print(f"descriptors {base} before the flood; (descriptors, seconds after the flood) at the answer {answered}, "
              f"with the save on disk {saved}")
        assert answered[0] <= base + 1024 // 2 + 32, (base, answered)
        # The flood's places go at their header time and none comes back:
        # still held once the save is on disk, they were held through the
        # answer and the write.
        assert saved[0] >= base + FLOOD_HELD, ("the flood was cut before the answer and the save", base, answered,
                                              saved)
        ledger = doc["items"].get("coin-ledger", [])
        assert any(r["values"].get("qq") == str(MEMBER) for r in ledger), ledger
        assert "too many open files" not in (run.stdout + run.stderr).lower()
    finally:
        for s in flood:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        if run:
            run.stop()
