"""An admin password from the environment that no login body can carry (the
console reads at most 8 KiB of a login) is warned about at the start, without
the password in the log; the longest one that fits, escapes counted, still
logs in."""

import http.client
import json
import re

import pytest

from conftest import CONSOLE_STARTED, start_program

LIMIT = 8 << 10
TOO_LONG = r'level=WARN msg="?WebUI 管理密码过长，登录请求装不下，无法用它登录'
# Each needs more than a byte in the body: a quote, a backslash, a control
# character (\u0001) and a tab; and three bytes of UTF-8 that go as they are.
ESCAPED = '"\\\x01\t密'


def login_body(password):
    return json.dumps({"username": "admin", "password": password}, ensure_ascii=False,
                      separators=(",", ":")).encode()


def password_of_body(size):
    """A password whose shortest login body has exactly size bytes."""
    pw = "p" + ESCAPED
    return pw + "x" * (size - len(login_body(pw)))


def login(port, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("POST", "/api/admin/login", body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


@pytest.mark.parametrize("size, warned", [(LIMIT, False), (LIMIT + 1, True), (9 << 10, True)])
def test_a_password_too_long_for_a_login_is_warned_about(program, workdir, size, warned):
    password = password_of_body(size)
    body = login_body(password)
    assert len(body) == size
    env = {"ZEVER_UDIZAVAVER_ADMIN_PASSWORD": password}
    run = start_program(program, workdir, console=True, env=env)
    try:
        status = login(run.port, body)
        # The console is up and has answered: the start's lines are all out.
        assert status == (400 if warned else 200), status
        lines = [line for line in run.stdout.splitlines() if re.search(TOO_LONG, line)]
        assert len(lines) == (1 if warned else 0), run.stdout
        if warned:
            assert "login_body_bytes=%d max_login_body_bytes=%d" % (size, LIMIT) in lines[0]
        # Not a piece of it: the run of x's is the password's longest part.
        assert "x" * 64 not in run.stdout + run.stderr
        r = program.run("-config", str(run.config), "-check-config", env=env, timeout=20)
        assert bool(re.search(TOO_LONG, r.stdout)) == warned, r.stdout
    finally:
        run.stop()
