"""One program per data file, whatever happens to the lock file's name: a
second program started after `suite.json.lock` was removed waits for the
first as the self-update's new program does, and the first one's
acknowledged saves survive the hand-over."""

import signal

from conftest import CONSOLE_STARTED, ConsoleApi, settled_data, start_program

EXITED = "已安全退出"
IN_USE = r'msg="?群管数据文件正被另一个进程使用，等待其退出"?'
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
        second.wait_for_line(IN_USE + r' .*holder_pid="?%d"?' % first.proc.pid)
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
