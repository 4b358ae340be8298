"""Start-up, command line, first run and orderly shutdown of the real program."""

import json
import re
import signal
import socket
import stat
import time

import pytest

from conftest import base_config, free_port, http_get, start_program, write_config

VERSION_LINE = "Quorlin群管 1.01 (Hobrenvale)\n"
WAITING = r'msg="等待 WebUI 配置Velmora NT WebSocket 服务"'
EXITED = r"msg=Quorlin群管已安全退出"


def managed_console(port):
    return {"VELMORA_PLUGIN_ADMIN_HOST": "127.0.0.1", "VELMORA_PLUGIN_ADMIN_PORT": str(port)}


@pytest.mark.parametrize("args", [["-version"], ["--version"], ["-version=true"]])
def test_version_line(program, args):
    r = program.run(*args)
    assert r.returncode == 0
    assert r.stdout == VERSION_LINE
    assert r.stderr == ""
    assert not (program.workdir / "config.json").exists()


def test_handover_takes_precedence_over_version(program, workdir):
    target = workdir / "bin" / "prog"
    target.parent.mkdir()
    target.write_text("old")
    r = program.run("-version", "-apply-update", str(workdir / "missing"), "-update-target", str(target))
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "启动失败：已下载的更新包无效\n"

    download = workdir / "new"
    download.write_text("new")
    r = program.run("-apply-update", str(download), "-update-target", str(target), "-systemd-update", "-version",
                    timeout=15)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert target.read_text() == "new"
    assert (workdir / "bin" / "prog.previous").read_text() == "old"


@pytest.mark.parametrize("args,code", [(["-bogus"], 2), (["-config"], 2), (["-version=maybe"], 2), (["-h"], 0),
                                       (["--help"], 0)])
def test_usage(program, args, code):
    r = program.run(*args)
    assert r.returncode == code
    assert r.stdout == ""
    assert "-config" in r.stderr and "配置文件路径" in r.stderr
    assert not (program.workdir / "config.json").exists()


def test_first_run_writes_files_and_banner_then_second_run_does_not(program, workdir):
    port = free_port()
    env = managed_console(port)
    cfg_path = workdir / "conf" / "config.json"
    run = start_program(program, workdir, env=env, config=cfg_path)
    run.wait_for_line(WAITING)

    token_file = workdir / "conf" / "admin.token"
    token = token_file.read_text()
    assert re.fullmatch(r"[0-9a-f]{64}\n", token)
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    token = token.strip()
    lines = run.stdout.splitlines()
    banner_at = lines.index("Quorlin群管 首次运行初始化")
    assert lines[banner_at:banner_at + 4] == [
        "Quorlin群管 首次运行初始化",
        f"WebUI：http://127.0.0.1:{port}",
        "用户名：admin",
        f"管理令牌：{token}",
    ]
    # The token shows in the banner only, never in a log line.
    assert sum(token in line for line in lines) == 1

    written = json.loads(cfg_path.read_text(encoding="utf-8"))
    assert written["web_admin"]["port"] == 18082  # the managed address stays in memory
    assert written["bot_uins"] == [] and written["log_level"] == "info"
    assert (workdir / "conf" / "data" / "suite.json").is_file()
    assert not (workdir / "conf" / "data" / "service-secrets.json").exists()

    status, body = http_get(port)
    assert status == 200 and "控制台" in body

    run.signal(signal.SIGINT)
    assert run.wait() == 0
    run.wait_for_line(EXITED, timeout=1)
    assert run.stderr == ""

    second = start_program(program, workdir, env=env, config=cfg_path)
    second.wait_for_line(WAITING)
    second.signal(signal.SIGTERM)
    assert second.wait() == 0
    assert "首次运行初始化" not in second.stdout
    assert token not in second.stdout


def test_broken_config_is_refused_without_backup_and_recovered_with_one(program, workdir):
    cfg = workdir / "config.json"
    cfg.write_text('{"sdk": {"port": ', encoding="utf-8")
    r = program.run("-config", str(cfg), "-check-config")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("启动失败：解析配置文件: ") and r.stderr.endswith("\n")
    assert cfg.read_text() == '{"sdk": {"port": '  # left as it was

    good = base_config(free_port(), sdk={"port": 3002})
    (workdir / "config.json.bak").write_text(json.dumps(good), encoding="utf-8")
    r = program.run("-config", str(cfg), "-check-config")
    assert r.returncode == 0, r.stderr
    assert "配置检查通过" in r.stdout
    assert (workdir / "config.json.corrupt").read_text() == '{"sdk": {"port": '
    assert json.loads(cfg.read_text())["sdk"]["port"] == 3002


@pytest.mark.parametrize("env,message", [
    ({"VELMORA_PLUGIN_ADMIN_HOST": "127.0.0.1"}, "Velmora托管后台地址不完整"),
    ({"VELMORA_PLUGIN_ADMIN_PORT": "18090"}, "Velmora托管后台地址不完整"),
    ({"VELMORA_PLUGIN_ADMIN_HOST": "127.0.0.1", "VELMORA_PLUGIN_ADMIN_PORT": "0"}, "Velmora托管后台端口无效"),
    ({"VELMORA_PLUGIN_WS_URL": "http://10.0.0.5:3001"}, "Velmora托管 WebSocket 地址无效"),
    ({"VELMORA_PLUGIN_WS_URL": "ws://u:p@10.0.0.5:3001"}, "Velmora托管 WebSocket 地址无效"),
    ({"VELMORA_PLUGIN_WS_URL": "ws://10.0.0.5:3001/#x"}, "Velmora托管 WebSocket 地址无效"),
])
def test_managed_environment_errors_are_fatal(program, workdir, env, message):
    write_config(workdir, base_config(free_port(), log_level="warn"))
    r = program.run("-config", "config.json", env=env)
    assert r.returncode == 1
    assert r.stderr == f"启动失败：{message}\n"
    assert r.stdout == ""


def test_check_config_levels_and_token_secrecy(program, workdir):
    write_config(workdir, base_config(free_port()))
    r = program.run("-config", "config.json", "-check-config")
    assert r.returncode == 0
    assert re.search(r"level=INFO msg=配置检查通过 sdk_configured=false\n", r.stdout), r.stdout

    secret = "s3cret-service-token-value"
    r = program.run("-config", "config.json", "-check-config", env={"VELMORA_PLUGIN_TOKEN": secret})
    assert "sdk_configured=true" in r.stdout
    assert secret not in r.stdout + r.stderr

    write_config(workdir, base_config(free_port(), log_level="warn"))
    r = program.run("-config", "config.json", "-check-config")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_relative_config_path_resolves_against_working_directory(program, workdir):
    (workdir / "sub").mkdir()
    r = program.run("-config", "nested/config.json", "-check-config", cwd=workdir / "sub")
    assert r.returncode == 0, r.stderr
    assert (workdir / "sub" / "nested" / "config.json").is_file()
    assert (workdir / "sub" / "nested" / "admin.token").is_file()


def test_admin_token_open_to_others_is_warned_about_without_the_token(program, workdir):
    write_config(workdir, base_config(free_port(), log_level="warn"))
    token = "t0ken-" + "a" * 40
    path = workdir / "admin.token"
    path.write_text(token + "\n")
    path.chmod(0o644)
    r = program.run("-config", "config.json", "-check-config")
    assert r.returncode == 0, r.stderr
    warned = [line for line in r.stdout.splitlines() if "WebUI 管理令牌文件可被其他用户访问" in line]
    assert len(warned) == 1, r.stdout
    assert "level=WARN" in warned[0] and "mode=0644" in warned[0] and str(path) in warned[0]
    assert token not in r.stdout and token not in r.stderr
    assert path.read_text() == token + "\n" and stat.S_IMODE(path.stat().st_mode) == 0o644  # left as it is

    path.chmod(0o600)
    r = program.run("-config", "config.json", "-check-config")
    assert (r.returncode, r.stdout) == (0, "")


def test_managed_console_overrides_disabled_console(program, workdir):
    port = free_port()
    run = start_program(program, workdir, env=managed_console(port), web_admin={"enabled": False})
    cfg = run.config
    before = cfg.read_bytes()
    run.wait_for_line(r"msg=\"群管 Web 控制台已启动\" address=http://127.0.0.1:%d" % port)
    assert http_get(port)[0] == 200
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert cfg.read_bytes() == before


def test_console_disabled_waits_and_stops(program, workdir):
    port = free_port()
    run = start_program(program, workdir, port=port, web_admin={"enabled": False})
    run.wait_for_line(WAITING)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    assert not (workdir / "data").exists() and not (workdir / "admin.token").exists()
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def test_console_port_in_use_is_fatal(program, workdir):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        write_config(workdir, base_config(port))
        r = program.run("-config", "config.json")
    assert r.returncode == 1
    assert r.stderr.startswith(f"启动失败：监听群管 Web 控制台 127.0.0.1:{port}: ")


def test_short_managed_admin_token_is_fatal(program, workdir):
    write_config(workdir, base_config(free_port()))
    (workdir / "managed.token").write_text("0123456789\n")
    r = program.run("-config", "config.json", env={"VELMORA_PLUGIN_ADMIN_TOKEN_FILE": str(workdir / "managed.token")})
    assert r.returncode == 1
    assert r.stderr == "启动失败：WebUI 管理令牌至少需要 24 个字符\n"
    assert not (workdir / "admin.token").exists()


def test_failed_connections_back_off_and_signals_stop_in_order(program, workdir):
    # The framework address points at a port where nothing listens.
    dead = free_port()
    secret = "tok-never-in-the-log-1234"
    run = start_program(program, workdir, env={"VELMORA_PLUGIN_TOKEN": secret}, log_level="debug", sdk={"port": dead})
    line = run.wait_for_line(r'msg="SDK 连接结束，准备重连"')
    assert re.search(r"retry_in=2(\.\d+)?s", line), line
    started = time.monotonic()
    run.signal(signal.SIGTERM)
    time.sleep(0.05)
    run.signal(signal.SIGINT)  # a second signal during the shutdown changes nothing
    assert run.wait() == 0
    assert time.monotonic() - started < 5
    run.wait_for_line(EXITED, timeout=1)
    assert secret not in run.stdout + run.stderr
    assert run.stderr == ""



def test_second_program_on_the_same_data_waits_and_takes_over_when_the_first_stops(program, workdir):
    first = start_program(program, workdir)
    first.wait_for_line(WAITING)
    second = start_program(program, workdir, config=first.config)
    try:
        # It names the holder and waits, without touching the data file.
        second.wait_for_line(r'msg="?群管数据文件正被另一个进程使用，等待其退出"? .*holder_pid="?%d"?' % first.proc.pid)
        assert second.proc.poll() is None
        first.signal(signal.SIGTERM)
        assert first.wait() == 0
        second.wait_for_line(WAITING)
        second.signal(signal.SIGTERM)
        assert second.wait() == 0
    finally:
        second.stop()


def test_check_config_beside_a_running_program_answers_at_once(program, workdir):
    running = start_program(program, workdir)
    try:
        running.wait_for_line(WAITING)
        # The fault this catches waited 60 s for the data file's lock.
        r = program.run("-config", str(running.config), "-check-config", timeout=20)
        assert r.returncode == 3, r.stdout + r.stderr
        line = re.search(r"level=WARN msg=配置检查未完成：群管数据文件正被另一个进程使用 .*", r.stdout)
        assert line, r.stdout
        assert re.search(r'holder_pid="?%d"?' % running.proc.pid, line.group(0)), line.group(0)
        assert "checked=" in line.group(0) and "not_checked=" in line.group(0)
        assert "配置检查通过" not in r.stdout and r.stderr == ""
        assert running.proc.poll() is None
    finally:
        running.signal(signal.SIGTERM)
        assert running.wait() == 0


def test_journal_without_data_file_or_backup_is_refused(program, workdir):
    data = workdir / "data"
    data.mkdir(parents=True)
    journal = data / "suite.json.journal"
    journal.write_bytes(b"\x10\x00\x00\x00changes that only replay onto their data file")
    run = start_program(program, workdir)
    assert run.wait() == 1
    assert run.stderr.startswith("启动失败：群管数据文件 " + str(data / "suite.json") + " 不存在"), run.stderr
    assert str(journal) in run.stderr
    assert not (data / "suite.json").exists()
    assert journal.read_bytes() == b"\x10\x00\x00\x00changes that only replay onto their data file"
