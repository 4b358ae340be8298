"""The real program against the scripted fake framework: authentication, event
delivery, reconnecting after failures, and the close frame at shutdown."""

import json
import re
import signal
import ssl
import subprocess

import pytest

from conftest import eventually, start_program, write_managed_groups
from fake_framework import Plan

TOKEN = "e2e-service-token"
AUTH_FRAME = (
    '{"author":"Hobrenvale","name":"Quorlin群管","permissions":{"bot_offline":true,"friend_event":true,'
    '"friend_message":true,"group_event":true,"group_message":true},"token":"' + TOKEN + '","type":"auth",'
    '"version":"1.01"}'
)
AUTHENTICATED = r'msg="Velmora NT SDK 认证成功"'
RECONNECTING = r'msg="SDK 连接结束，准备重连"'
EXITED = r"msg=Quorlin群管已安全退出"


def start(program, workdir, fake, log_level="debug", url=None, env=None):
    # Group messages reach the chains only in groups the bot manages.
    write_managed_groups(workdir, 10001, [20002])
    return start_program(program, workdir, fake, TOKEN, env={**({"VELMORA_PLUGIN_WS_URL": url} if url else {}),
                                                            **(env or {})},
                         authenticated=False, log_level=log_level)


def group_message(n, group=20002):
    return {"post_type": "message", "message_type": "group", "self_id": 10001, "group_id": group,
            "message_id": str(n), "user_id": 30003, "message": f"hello {n}"}


def handled_ids(run):
    return re.findall(r'msg=事件进入处理链 .*message_id=(\S+)', run.stdout)


def test_auth_frame_and_events_in_order(program, workdir, make_fake):
    early = [group_message(n) for n in range(1, 4)]
    fake = make_fake([Plan(events_before_auth=early)])
    run = start(program, workdir, fake)
    conn = fake.wait_connections(1)
    run.wait_for_line(AUTHENTICATED)
    eventually(lambda: len(conn.frames) > 0, what="auth frame")
    assert conn.frames[0] == AUTH_FRAME
    for n in range(4, 31):
        fake.push(group_message(n))
    run.wait_for_line(r"msg=事件进入处理链 .*message_id=30\b")
    # Events sent before auth_ok are delivered like the rest, all in order.
    assert handled_ids(run) == [str(n) for n in range(1, 31)]
    line = run.wait_for_line(r"msg=事件进入处理链 .*message_id=1\b")
    assert "post_type=group_message" in line and "self_id=10001" in line and "group_id=20002" in line
    # The service token never reaches the log.
    assert TOKEN not in run.stdout
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def test_sigterm_sends_close_frame_and_exits_zero(program, workdir, make_fake):
    fake = make_fake([Plan()])
    run = start(program, workdir, fake, log_level="info")
    conn = fake.wait_connections(1)
    run.wait_for_line(AUTHENTICATED)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    fake.wait_closed(conn)
    assert (conn.close_code, conn.close_reason) == (1000, "shutdown")
    run.wait_for_line(EXITED)


@pytest.mark.parametrize(
    "first,error",
    [
        (Plan(auth="failed", auth_message="token rejected"), "SDK 认证失败: token rejected"),
        (Plan(auth="drop"), "SDK 连接中断"),
        (Plan(after_auth="drop", drop_after=0.2), "SDK 连接中断"),
    ],
    ids=["auth_failed", "dropped_before_auth", "dropped_after_auth"],
)
def test_failed_connection_is_logged_and_retried(program, workdir, make_fake, first, error):
    fake = make_fake([first, Plan()])
    run = start(program, workdir, fake, log_level="info")
    line = run.wait_for_line(RECONNECTING)
    assert error in line
    assert 'retry_in=2' in line  # first back-off: 2 s to 2.4 s
    second = fake.wait_connections(2)
    eventually(lambda: len(second.frames) > 0, what="auth frame")
    assert second.frames[0] == AUTH_FRAME
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def test_silent_service_times_out_and_is_retried(program, workdir, make_fake):
    # The service upgrades the connection and then says nothing: the 15 s
    # authentication limit ends it, then the 2 s back-off, then a new dial.
    fake = make_fake([Plan(auth="silent"), Plan()])
    run = start(program, workdir, fake, log_level="info")
    line = run.wait_for_line(RECONNECTING, timeout=30)
    assert "SDK 已连接，但没有及时返回 auth_ok" in line
    fake.wait_connections(2)
    run.wait_for_line(AUTHENTICATED)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def test_actions_and_odd_frames_do_not_break_the_connection(program, workdir, make_fake):
    fake = make_fake([Plan()])
    run = start(program, workdir, fake)
    conn = fake.wait_connections(1)
    run.wait_for_line(AUTHENTICATED)
    for odd in ["not json", "[1,2]", '{"type":"mystery"}', '{"type":"action_result","id":"999999","ok":true}',
                '{"type":"event","data":"x"}', '{"type":"auth_ok"}', '{"type":"ping"}']:
        fake.send(odd)
    fake.push(group_message(42))
    run.wait_for_line(r"msg=事件进入处理链 .*message_id=42\b")
    run.wait_for_line(r'msg="忽略无法解析的 SDK 消息"')
    eventually(lambda: len(conn.of_type("pong")) == 1, what="pong")
    assert len(fake.connections) == 1
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def test_deeply_nested_frames_are_refused_and_the_connection_lives(program, workdir, make_fake):
    fake = make_fake([Plan()])
    run = start(program, workdir, fake)
    conn = fake.wait_connections(1)
    run.wait_for_line(AUTHENTICATED)
    deep = "[" * 400000 + "]" * 400000
    event = json.dumps(group_message(41))[:-1] + ',"extra":' + deep + "}"
    fake.send('{"type":"event","data":' + event + "}")
    fake.send('{"type":"action_result","id":"1","ok":true,"data":' + deep + "}")
    fake.push(group_message(42))
    run.wait_for_line(r"msg=事件进入处理链 .*message_id=42\b")
    assert "41" not in handled_ids(run)
    assert len(fake.connections) == 1 and conn in fake.connections
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A test CA and two server certificates: one for localhost, one for another name."""
    d = tmp_path_factory.mktemp("certs")

    def sh(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    sh("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=zv-test-ca")
    for name in ("localhost", "other.example"):
        sh("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        (d / f"{name}.ext").write_text(f"subjectAltName=DNS:{name}\n")
        sh("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
    return d


def tls_server(certs, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs / f"{name}.pem", certs / f"{name}.key")
    return ctx


def test_wss_with_a_trusted_certificate(program, workdir, make_fake, certs):
    fake = make_fake([Plan()], ssl_context=tls_server(certs, "localhost"))
    run = start(program, workdir, fake, log_level="info", url=fake.tls_url("localhost"),
                env={"SSL_CERT_FILE": str(certs / "ca.pem")})
    conn = fake.wait_connections(1)
    run.wait_for_line(AUTHENTICATED)
    eventually(lambda: len(conn.frames) > 0, what="auth frame")
    assert conn.frames[0] == AUTH_FRAME
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    fake.wait_closed(conn)
    assert (conn.close_code, conn.close_reason) == (1000, "shutdown")


@pytest.mark.parametrize("server_name,trust_ca", [("other.example", True), ("localhost", False)],
                         ids=["wrong_host_name", "unknown_ca"])
def test_wss_refuses_an_unverified_certificate(program, workdir, make_fake, certs, server_name, trust_ca):
    fake = make_fake([Plan()], ssl_context=tls_server(certs, server_name))
    env = {"SSL_CERT_FILE": str(certs / "ca.pem")} if trust_ca else {"SSL_CERT_FILE": str(certs / "localhost.pem")}
    run = start(program, workdir, fake, log_level="info", url=fake.tls_url("localhost"), env=env)
    line = run.wait_for_line(RECONNECTING)
    assert "连接Velmora NT SDK: " in line and "certificate verify failed" in line
    assert not fake.connections or not fake.connections[0].frames
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
