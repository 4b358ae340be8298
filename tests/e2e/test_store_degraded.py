"""The data file on a full disk: the program starts and runs on its journal,
says so on /api/health, refuses a change that no longer fits with a server
error, writes everything once there is room again, and a stop that could
not write says so instead of claiming a safe stop.

The disk is a small tmpfs mounted over the data directory (root can mount
one); without mount privileges a file-size limit on the program stands in
for it."""

import json
import os
import resource
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import ConsoleApi, eventually, http_get, start_program, write_data

EXITED = "已安全退出"
STOP_FAILED = "退出时群管数据文件写入失败"
NO_SPACE = "磁盘空间不足"
ROWS = "/api/admin/modules/command-customization/items"


class TmpfsDisk:
    """A 16 MiB tmpfs over the data directory, filled on demand."""

    def __init__(self, directory):
        self.dir, self.filler = Path(directory), Path(directory) / "filler"
        self.dir.mkdir(parents=True, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", str(self.dir)],
                           capture_output=True, text=True)
        self.mounted = r.returncode == 0
        self.why = r.stderr.strip()

    def fill(self, leave=0):
        """Leaves about `leave` bytes free (none at all with 0)."""
        self.filler.unlink(missing_ok=True)
        st = os.statvfs(self.dir)
        want, block = max(0, st.f_bavail * st.f_frsize - leave), b"\1" * (1 << 20)
        with open(self.filler, "wb", buffering=0) as f:
            try:
                while want > 0:
                    want -= f.write(block[:min(len(block), want)])
                while leave == 0:
                    f.write(block[:4096])
            except OSError:
                pass

    def free(self):
        self.filler.unlink(missing_ok=True)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.dir)], capture_output=True)


@pytest.fixture
def disk(workdir, program):
    d = TmpfsDisk(workdir / "data")
    yield d
    program.cleanup()
    d.close()


def health(run):
    status, body = http_get(run.port, "/api/health")
    assert status == 200, body
    return json.loads(body)["data"]


def degraded(run):
    """Health once the start's background write of what it replayed has
    failed (it follows the start within a second or two)."""
    return eventually(lambda: (lambda doc: doc if doc["status"] == "degraded" else None)(health(run)), timeout=15,
                      what="health degraded by the start's failing write")


def add_row(api, word):
    return api.call("POST", ROWS, {"original_command": "禁言", "custom_command": word, "permission": "副群主",
                                   "enabled": True})


def words(api):
    status, body = api.call("GET", "/api/admin/modules/command-customization")
    assert status == 200, body
    return {i["values"].get("custom_command") for i in body["data"]["items"]}


def test_full_disk_degrades_and_recovers(program, workdir, disk, monkeypatch):
    data = workdir / "data" / "suite.json"
    if not disk.mounted:
        return file_size_limit_fallback(program, workdir, monkeypatch, disk.why)
    # A data file of 2 MB: a whole write needs that much room again.
    write_data(workdir, settings={"blob": {"x": "x" * (2 << 20)}})
    run = start_program(program, workdir, console=True)
    api = ConsoleApi(run.port, workdir)
    status, body = add_row(api, "闭嘴甲")
    assert status == 200, body
    run.signal(signal.SIGKILL)
    run.wait()

    # A start on a short disk: the journal holds a change the file lacks,
    # and the file cannot be written again. It runs, degraded.
    disk.fill(leave=256 << 10)
    run = start_program(program, workdir, console=True, config=run.config)
    api = ConsoleApi(run.port, workdir)
    doc = degraded(run)
    assert doc["data_file"]["status"] == "write_failing"
    assert NO_SPACE in doc["data_file"]["error"] and str(workdir) not in doc["data_file"]["error"]
    assert "闭嘴甲" in words(api)
    assert "闭嘴甲" not in data.read_text(encoding="utf-8")

    # No room even for the journal: a change is refused as the server's
    # fault. The first few may still fit in the journal's last page.
    disk.fill(leave=0)
    kept = set()
    for i in range(40):
        word = f"闭嘴乙{i}"
        status, body = add_row(api, word)
        if status != 200:
            break
        kept.add(word)
    assert status == 500, body
    assert NO_SPACE in body["message"]
    assert word not in words(api) and kept <= words(api)

    # Room again: the file takes every acknowledged change and health is ok.
    disk.free()
    eventually(lambda: health(run)["status"] == "ok", timeout=40, what="a write after the disk was freed")
    assert "闭嘴甲" in data.read_text(encoding="utf-8")

    # A stop that cannot write the file says so, and exits non-zero.
    disk.fill(leave=256 << 10)
    status, body = add_row(api, "闭嘴丙")
    assert status == 200, body
    run.signal(signal.SIGTERM)
    assert run.wait() == 1
    assert STOP_FAILED in run.stdout and "suite.json.journal" in run.stdout
    assert EXITED not in run.stdout

    disk.free()
    run = start_program(program, workdir, console=True, config=run.config)
    api = ConsoleApi(run.port, workdir)
    assert {"闭嘴甲", "闭嘴丙"} | kept <= words(api)
    assert health(run)["status"] == "ok"
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert EXITED in run.stdout


def file_size_limit_fallback(program, workdir, monkeypatch, why):
    """Without a tmpfs: a file-size limit below the data file's size makes
    its writes fail (EFBIG, as a full disk would) while journal appends fit."""
    write_data(workdir, settings={"blob": {"x": "x" * (2 << 20)}})
    run = start_program(program, workdir, console=True)
    api = ConsoleApi(run.port, workdir)
    status, body = add_row(api, "闭嘴甲")
    assert status == 200, body
    run.signal(signal.SIGKILL)
    run.wait()

    original = subprocess.Popen

    def limited(*args, **kwargs):
        def pre():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
        kwargs["preexec_fn"] = pre
        return original(*args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", limited)
    try:
        run = start_program(program, workdir, console=True, config=run.config)
    finally:
        monkeypatch.setattr(subprocess, "Popen", original)
    doc = degraded(run)
    assert doc["status"] == "degraded", (doc, f"tmpfs not mounted: {why}")
    os.prlimit(run.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    eventually(lambda: health(run)["status"] == "ok", timeout=40, what="a write after the limit was lifted")
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
