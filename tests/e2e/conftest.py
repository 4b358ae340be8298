"""Shared fixtures of the end-to-end suites: a fresh directory per test, the
binary under test ($ZV_BINARY) run with a clean environment and captured
output, free ports, config.json and data-file helpers, and the one way to
start the program (start_program). Every wait has a time-out (eventually,
30 s unless a test needs longer), so a hanging program fails its test
instead of the suite. A check that something did not happen waits for a
later event of the same group to be handled instead of sleeping: each
group's events are handled in order."""

import fcntl
import hashlib
import http.client
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from fake_framework import FakeFramework

# The environment variables that change what the program does; a test sets
# the ones it wants on top of a clean environment.
MANAGED_VARS = (
    "VELMORA_PLUGIN_ADMIN_HOST",
    "VELMORA_PLUGIN_ADMIN_PORT",
    "VELMORA_PLUGIN_ADMIN_TOKEN_FILE",
    "VELMORA_PLUGIN_WS_URL",
    "VELMORA_PLUGIN_TOKEN",
    "VELMORA_PLUGIN_TOKEN_FILE",
    "ZEVER_UDIZAVAVER_ADMIN_USERNAME",
    "ZEVER_UDIZAVAVER_ADMIN_PASSWORD",
    "ZEVER_UDIZAVAVER_SECRET_KEY_FILE",
)

DEFAULT_TIMEOUT = 30.0


# The binary of the normal build (make build), for a run without ctest.
DEFAULT_BINARY = Path(__file__).resolve().parents[2] / "build" / "zever-udizavaver"


def binary_path():
    """The binary under test: $ZV_BINARY (ctest sets it), else the normal
    build's. A missing binary fails the test: a run that cannot start the
    program must not pass by skipping every test."""
    path = os.environ.get("ZV_BINARY", "").strip()
    if not path:
        if not DEFAULT_BINARY.is_file():
            pytest.fail(f"no binary to test: ZV_BINARY is not set and {DEFAULT_BINARY} does not exist "
                        "(build it with `make build`, or run the tests through ctest)", pytrace=False)
        return str(DEFAULT_BINARY)
    if not Path(path).is_file():
        pytest.fail(f"no binary to test: ZV_BINARY={path} does not exist", pytrace=False)
    # Absolute: the program runs in the test's directory.
    return str(Path(path).resolve())


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "timed: asserts how soon the program answers under load; the bounds through OperatorBound or "
                   "check_latency are asserted only against a build without sanitizers (latency_asserted), where "
                   "make test runs these tests (ctest label timed)")


def latency_asserted(binary=None):
    """Whether the upper time bounds of the timed tests are asserted against
    the binary (the one under test by default): not in a sanitizer build,
    where they would measure the CPU that the sanitizers and the machine's
    load leave, not the program. There the same tests still check every
    answer, its status and the counts."""
    from console_flood import sanitized

    return not sanitized(binary or binary_path())


LATENCY_NOT_ASSERTED = "latency not asserted in the sanitizer build"


def check_latency(what, took, bound, detail=""):
    """A timed test's upper bound: what took seconds, under bound seconds
    where latency_asserted(); elsewhere only printed."""
    if not latency_asserted():
        print(f"{what} {took:.3f}s, {LATENCY_NOT_ASSERTED}")
        return
    print(f"{what} {took:.3f}s, bound {bound:.2f}s")
    assert took < bound, f"{what} {took:.2f}s, bound {bound:.2f}s {detail}"


# Ports handed out by free_port stay reserved (a held lock file) until this
# test process ends, so parallel test files never pick the same one.
_PORT_LOCKS = []
_PORT_LOCK_DIR = Path(os.environ.get("TMPDIR", "/tmp")) / "zv-e2e-ports"


def _ephemeral_low():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now and that no
    other test process holds. It is taken below the kernel's ephemeral range:
    a port from bind(0) is closed again before the program binds it, and any
    outgoing connection of a parallel test may take it in between."""
    low = _ephemeral_low()
    first, last = 20000, low - 1
    if last - first < 1000:
        first, last = 10000, max(low - 1, 10999)
    _PORT_LOCK_DIR.mkdir(parents=True, exist_ok=True)
    span = last - first + 1
    start = random.randrange(span)
    for i in range(span):
        port = first + (start + i) % span
        fd = os.open(_PORT_LOCK_DIR / str(port), os.O_CREAT | os.O_RDWR, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _PORT_LOCKS.append(fd)
        return port
    raise RuntimeError("no free port below the ephemeral range")


def base_config(web_port, **sections):
    """A config.json document: the console on web_port, no update checks, and
    the given top-level keys laid over it (a dict value merges one level)."""
    doc = {
        "web_admin": {"enabled": True, "host": "127.0.0.1", "port": web_port},
        "updates": {"enabled": False},
        "log_level": "info",
    }
    for key, value in sections.items():
        if isinstance(value, dict) and isinstance(doc.get(key), dict):
            doc[key] = {**doc[key], **value}
        else:
            doc[key] = value
    return doc


def write_config(directory, doc):
    path = Path(directory) / "config.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    return path


AUTHENTICATED = r'msg="Velmora NT SDK 认证成功"'
CONSOLE_STARTED = r'msg="群管 Web 控制台已启动"'


def start_program(program, workdir, fake=None, token="e2e-token", env=None, port=None, console=False,
                  authenticated=True, config=None, **sections):
    """Writes config.json (base_config on port, a free one by default, with
    sections laid over it) and starts the program, against fake when given;
    a restart passes the config.json it had instead (a first run one that is
    not there yet). Waits for the console when asked and, with a fake, until
    the program is authenticated. The run keeps its console port and config
    path."""
    if config is None:
        port = port or free_port()
        config = write_config(workdir, base_config(port, **sections))
    elif Path(config).exists():
        port = json.loads(Path(config).read_text(encoding="utf-8")).get("web_admin", {}).get("port")
    extra = {"VELMORA_PLUGIN_WS_URL": fake.url, "VELMORA_PLUGIN_TOKEN": token} if fake is not None else {}
    extra.update(env or {})
    run = program.start("-config", str(config), env=extra)
    run.port, run.config = port, config
    if console:
        run.wait_for_line(CONSOLE_STARTED)
    if fake is not None and authenticated:
        fake.wait_connections(1)
        run.wait_for_line(AUTHENTICATED)
    return run


class Restartable:
    """The program with its console, stopped and started again as a test
    needs; every start takes the config.json written for the first."""

    def __init__(self, program, workdir, fake=None, token="e2e-token", env=None, **sections):
        self.program = program
        self.workdir = Path(workdir)
        self.fake = fake
        self.token = token
        self.env = env
        self.sections = sections
        self.run = None
        self.port = None

    def start(self):
        again = self.run.config if self.run else None
        self.run = start_program(self.program, self.workdir, self.fake, self.token, env=self.env, console=True,
                                 config=again, **self.sections)
        self.port = self.run.port
        return self

    def stop(self):
        self.run.signal(signal.SIGTERM)
        assert self.run.wait() == 0

    @property
    def admin_token(self):
        return (self.workdir / "admin.token").read_text().strip()


def start_managed(program, workdir, fake, bot, token, **sections):
    """Starts the program for one bot against the fake framework and waits until it is authenticated."""
    return start_program(program, workdir, fake, token, bot_uins=[str(bot)], **sections)


def group_message(bot, group, msg_id, segments, user, role="member", seq=0):
    """A group message event; segments may be plain text."""
    if isinstance(segments, str):
        segments = [{"type": "text", "data": {"text": segments}}]
    ev = {"post_type": "message", "message_type": "group", "self_id": bot, "group_id": group,
          "message_id": msg_id, "user_id": user, "sender": {"user_id": user, "role": role}, "message": segments}
    if seq:
        ev["msg_seq"] = seq
        ev["msg_random"] = seq + 1000
    return ev


def eventually(predicate, timeout=30.0, what="condition"):
    """Polls predicate until it returns a true value and returns that value.
    The one wait of the suites for state the program changes on its own
    time; the limit is only reached by a failing test, whose message then
    shows what the running fake frameworks received."""
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() >= deadline:
            frames = "".join(f"\nfake framework frames: {f.all_frames()}" for f in FakeFramework.running)
            raise AssertionError(f"no {what} within {timeout}s{frames}")
        time.sleep(0.05)


def journal_frames(data):
    """The whole frames of a journal's bytes ([u32 length][u32 CRC][kind]
    [body], little endian) as (kind, body) pairs."""
    frames, pos = [], 0
    while len(data) - pos >= 9:
        length = int.from_bytes(data[pos:pos + 4], "little")
        if length == 0 or len(data) - pos - 8 < length:
            break
        frames.append((data[pos + 8:pos + 9], data[pos + 9:pos + 8 + length]))
        pos += 8 + length
    return frames


def settled_data(path, timeout=30.0):
    """The data file's bytes once the running program has written every
    change back to it. Changes are first appended to the journal beside the
    file, each with its sequence number; the whole file is written shortly
    after the last change, named first by a checkpoint mark in the journal
    (the sequence number it holds and its SHA-256). The journal keeps the
    records before the mark (they bring the .bak up to the file), and a
    change committed while the file was being encoded may come before its
    mark, so the file is whole when it is the last mark's file and no change
    in the journal is newer than that mark."""
    journal = Path(str(path) + ".journal")

    def whole():
        try:
            frames = journal_frames(journal.read_bytes())
        except FileNotFoundError:
            frames = []
        try:
            data = Path(path).read_bytes()
        except FileNotFoundError:
            return None
        if not frames:
            return (data,)
        marks = [json.loads(body) for kind, body in frames if kind == b"C"]
        if not marks or marks[-1].get("sha256") != hashlib.sha256(data).hexdigest():
            return None
        newest = max((json.loads(body.split(b"\n", 1)[0]).get("seq", 0) for kind, body in frames if kind == b"R"),
                     default=0)
        return (data,) if newest <= marks[-1].get("seq", 0) else None

    return eventually(whole, timeout, what="the data file written back")[0]


def stored_bytes(path, timeout=30.0):
    """Every byte the program keeps of the data file on disk, for checks that
    a value never reaches it: the journal's records (read first, as writing
    the file back cuts the journal), the data file once written back, and
    its .bak."""
    def read(p):
        try:
            return Path(p).read_bytes()
        except FileNotFoundError:
            return b""

    journal = read(str(path) + ".journal")
    return journal + settled_data(path, timeout) + read(str(path) + ".bak")


def http_get(port, path="/", timeout=3.0):
    """Raw HTTP/1.1 GET against 127.0.0.1:port; returns (status, body text)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, body.decode("utf-8", "replace")


class ConsoleApi:
    """The console's JSON API on 127.0.0.1:port, logged in with the admin
    token the program wrote to directory."""

    def __init__(self, port, directory):
        self.port = port
        self.auth = {}
        token = (Path(directory) / "admin.token").read_text().strip()
        status, body = self.call("POST", "/api/admin/login", {"username": "admin", "password": token})
        assert status == 200, body
        self.auth = {"Authorization": "Bearer " + body["data"]["token"]}

    def raw(self, method, path, body=b""):
        """Sends body as it is; returns (status, the answer's JSON)."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers={**self.auth, "Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, json.loads(r.read().decode("utf-8"))
        finally:
            c.close()

    def call(self, method, path, body=None):
        return self.raw(method, path, b"" if body is None else json.dumps(body, ensure_ascii=False).encode())


class Running:
    """A started program whose standard output and error are collected line by
    line on background threads."""

    def __init__(self, args, env, cwd):
        self.proc = subprocess.Popen(
            [binary_path(), *args],
            env=env,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._lock = threading.Condition()
        self.stdout_lines = []
        self.stderr_lines = []
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._lock:
                sink.append(raw.decode("utf-8", "replace"))
                self._lock.notify_all()
        stream.close()

    @property
    def stdout(self):
        with self._lock:
            return "".join(self.stdout_lines)

    @property
    def stderr(self):
        with self._lock:
            return "".join(self.stderr_lines)

    def wait_for_line(self, pattern, timeout=DEFAULT_TIMEOUT, stream="stdout"):
        """Waits for a line matching the regular expression; returns it."""
        rx = re.compile(pattern)
        sink = self.stdout_lines if stream == "stdout" else self.stderr_lines
        deadline = time.monotonic() + timeout
        seen = 0
        with self._lock:
            while True:
                for line in sink[seen:]:
                    if rx.search(line):
                        return line
                seen = len(sink)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    raise AssertionError(
                        f"no line matching {pattern!r} within {timeout}s; exit={self.proc.poll()}\n"
                        f"stdout:\n{''.join(self.stdout_lines)}\nstderr:\n{''.join(self.stderr_lines)}"
                    )
                self._lock.wait(min(left, 0.2))

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the exit and the end of the output; returns the exit code."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"program still running after {timeout}s\nstdout:\n{self.stdout}")
        for t in self._readers:
            t.join(timeout=2)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Program:
    """Runs the binary in a per-test directory with a clean environment."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.env = {k: v for k, v in os.environ.items() if k not in MANAGED_VARS}
        # The clock tests preload libfaketime, which sets itself up on its
        # first clock call. AddressSanitizer's allocator makes such a call
        # while it holds a lock that the set-up's own malloc then waits for:
        # a hang at start-up that comes and goes with the binary's path. The
        # allocator reads the clock only to pace handing memory back to the
        # system, which a test run does without.
        asan = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "allocator_release_to_os_interval_ms=-1"
        # The secret store's key lives in the test's directory, never in $HOME.
        self.env["ZEVER_UDIZAVAVER_SECRET_KEY_FILE"] = str(self.workdir / "keys" / "secret.key")
        self._running = []

    def _env(self, extra):
        env = dict(self.env)
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, *args, env=None, cwd=None, timeout=DEFAULT_TIMEOUT):
        """Runs to the end; returns subprocess.CompletedProcess with text output."""
        return subprocess.run(
            [binary_path(), *args],
            env=self._env(env),
            cwd=cwd or self.workdir,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
            encoding="utf-8",
            errors="replace",
        )

    def start(self, *args, env=None, cwd=None):
        """Starts in the background; the fixture kills it if a test forgets."""
        r = Running(list(args), self._env(env), cwd or self.workdir)
        self._running.append(r)
        return r

    def cleanup(self):
        for r in self._running:
            r.stop()


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


@pytest.fixture
def program(workdir):
    binary_path()  # fails here, before the test builds anything, when there is none
    p = Program(workdir)
    yield p
    p.cleanup()


@pytest.fixture
def make_fake():
    """Starts a fake framework with FakeFramework's arguments; every one it
    started and the test left running is stopped after the test, passed or
    failed."""
    fakes = []

    def make(plans=None, ssl_context=None):
        fake = FakeFramework(plans, ssl_context=ssl_context)
        fakes.append(fake)
        return fake

    yield make
    for fake in fakes:
        if fake in FakeFramework.running:
            fake.stop()


def write_data(directory, items=None, settings=None, **fields):
    """Writes data/suite.json (config.json's default data file): items maps
    a collection to its stored rows, settings the modules' settings; fields
    are further top-level keys."""
    path = Path(directory) / "data" / "suite.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    doc = {"version": 1, "settings": settings or {}, "items": items or {}, **fields}
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


def managed_record(group, bot, owner="", modules=None, **fields):
    """The values of an initialised group record managed by bot; modules,
    when given, become the bot's module overrides."""
    entry = {"enabled": True}
    if modules is not None:
        entry["modules"] = modules
    values = {"group_id": str(group), "owner_qq": str(owner), "deputy_owner_qq": [], "initialized": True,
              "member_role_mapping_version": 2, "enabled": True, "account_group_settings": {str(bot): entry}}
    values.update(fields)
    return values


def write_managed_groups(directory, bot, groups, behavior=None):
    """Writes the data file with one initialised group record per group,
    managed by bot; behavior, when given, becomes the bot's overrides of the
    "behavior" settings module."""
    modules = {"behavior": behavior} if behavior is not None else None
    rows = [row(i, "group-authorizations", managed_record(g, bot, modules=modules)) for i, g in enumerate(groups)]
    return write_data(directory, {"group-authorizations": rows})


def actions(conn, name):
    """The action frames of one name the program sent on conn, in order."""
    return [a for a in conn.of_type("action") if a.get("action") == name]


def texts(action):
    """The text segments of a send action, joined."""
    return "".join(s["data"].get("text", "") for s in action["params"]["message"] if s.get("type") == "text")


def row(i, module, values):
    """A stored row of a collection, as the data file holds it."""
    return {"id": f"{i:024x}", "module": module, "values": values,
            "created_at": "2026-01-02T00:00:00Z", "updated_at": "2026-01-02T00:00:00Z"}
