"""One program per data directory, whatever happens to the lock file's
name: a second program started after `suite.json.lock` was removed waits for
the first as the self-update's new program does, and the first one's
acknowledged saves survive the hand-over. A second program on another file
of the same directory waits too, and says which file the first one keeps,
or, with that one's lock file removed, only that the directory is held.
How long a start waits before it gives up (60 s) is a unit test's, on the
store's clock: here `-check-config`, which does not wait, gives up."""

import re
import signal

from conftest import CONSOLE_STARTED, ConsoleApi, base_config, free_port, settled_data, start_program, write_config

EXITED = "已安全退出"
# With the holder's lock file removed, what is known held is the directory.
DIR_IN_USE = r'msg="?群管数据目录正被另一个进程使用，等待其退出"?'
ROWS = "/api/admin/modules/command-customization"


def add_row(api, word):
    return api.call("POST", ROWS + "/items", {"original_command": "禁言", "custom_command": word,
                                              "permission": "副群主", "enabled": True})


def words(api):
    status, body = api.call("GET", ROWS)
    assert status == 200, body
    return {i["values"].get("custom_command") for i in body["data"]["items"]}


def test_a_removed_lock_file_lets_no_second_program_open_the_data_file(program, workdir):
    data = workdir / "data" / "suite.json"
    first = start_program(program, workdir, console=True)
    api = ConsoleApi(first.port, workdir)
    status, body = add_row(api, "闭嘴甲")
    assert status == 200, body

    (workdir / "data" / "suite.json.lock").unlink()
    second = start_program(program, workdir, config=first.config)
    try:
        # It names the holder and waits, without opening the data file.
        second.wait_for_line(DIR_IN_USE + r' .*holder_pid="?%d"? held_file=(""|$)' % first.proc.pid)
        status, body = add_row(api, "闭嘴乙")
        assert status == 200, body
        assert second.proc.poll() is None
        assert "群管 Web 控制台已启动" not in second.stdout

        # The first stops cleanly with everything written; the second takes
        # over and finds every acknowledged change.
        first.signal(signal.SIGTERM)
        assert first.wait() == 0
        assert EXITED in first.stdout
        second.wait_for_line(CONSOLE_STARTED)
        api = ConsoleApi(first.port, workdir)
        assert {"闭嘴甲", "闭嘴乙"} <= words(api)
        second.signal(signal.SIGTERM)
        assert second.wait() == 0
        text = settled_data(data).decode("utf-8")
        assert "闭嘴甲" in text and "闭嘴乙" in text
    finally:
        second.stop()


def run_config(directory, data_file):
    """A config.json of its own in directory (its own console port and
    admin token), keeping the given data file."""
    doc = base_config(free_port())
    doc["web_admin"]["data_file"] = str(data_file)
    return write_config(directory, doc)


def test_a_second_program_on_another_file_of_the_directory_names_the_file_held(program, workdir):
    data = workdir / "shared"
    a, b = data / "a.json", data / "b.json"
    first = program.start("-config", str(run_config(workdir / "first", a)))
    first.wait_for_line(CONSOLE_STARTED)
    pid = first.proc.pid
    held = r'.*dir="?%s"? .*holder_pid="?%d"? held_file="?%s"?' % (data, pid, a)

    second = program.start("-config", str(run_config(workdir / "second", b)))
    try:
        # It waits for the directory, naming it, the holder and the file the
        # holder keeps; and makes no lock file of its own meanwhile.
        second.wait_for_line(r'level=WARN msg="?群管数据目录正被另一个进程使用，等待其退出"? ' + held)
        assert not (data / "b.json.lock").exists()

        # A check does not wait: it gives up at once, says the same and
        # leaves nothing behind.
        r = program.run("-config", str(workdir / "second" / "config.json"), "-check-config", timeout=20)
        assert r.returncode == 3, r.stdout + r.stderr
        line = re.search(r"level=WARN msg=\"?配置检查未完成：群管数据目录正被另一个进程使用\"? .*", r.stdout)
        assert line, r.stdout
        assert re.search(r'holder_pid="?%d"? data_file="?%s"? held_file="?%s"?' % (pid, b, a), line.group(0)), \
            line.group(0)
        assert "checked=" in line.group(0) and "not_checked=" in line.group(0)
        assert not (data / "b.json.lock").exists()
        assert not b.exists()

        # Once the first has stopped, the second takes the directory.
        first.signal(signal.SIGTERM)
        assert first.wait() == 0
        second.wait_for_line(CONSOLE_STARTED)
        assert (data / "b.json.lock").read_text() == "%d\n" % second.proc.pid
        second.signal(signal.SIGTERM)
        assert second.wait() == 0
    finally:
        second.stop()


def test_with_the_holders_lock_file_removed_a_second_program_says_the_directory_is_held(program, workdir):
    data = workdir / "shared"
    a, b = data / "a.json", data / "b.json"
    first = program.start("-config", str(run_config(workdir / "first", a)))
    first.wait_for_line(CONSOLE_STARTED)
    pid = first.proc.pid
    (data / "a.json.lock").unlink()

    second = program.start("-config", str(run_config(workdir / "second", b)))
    try:
        # Held is the directory; which file its holder keeps nobody can tell.
        line = second.wait_for_line(r"level=WARN msg=\"?群管数据目录正被另一个进程使用，等待其退出\"? .*")
        assert re.search(r'dir="?%s"? .*holder_pid="?%d"? held_file=(""|$)' % (data, pid), line), line
        assert "群管数据文件正被另一个进程使用" not in second.stdout

        r = program.run("-config", str(workdir / "second" / "config.json"), "-check-config", timeout=20)
        assert r.returncode == 3, r.stdout + r.stderr
        line = re.search(r"level=WARN msg=\"?配置检查未完成：群管数据目录正被另一个进程使用\"? .*", r.stdout)
        assert line, r.stdout
        assert re.search(r'holder_pid="?%d"? data_file="?%s"? held_file=""' % (pid, b), line.group(0)), line.group(0)
        assert not b.exists()

        first.signal(signal.SIGTERM)
        assert first.wait() == 0
        second.wait_for_line(CONSOLE_STARTED)
        second.signal(signal.SIGTERM)
        assert second.wait() == 0
    finally:
        second.stop()
        first.stop()
