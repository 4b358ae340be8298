"""The data file on a full disk: the program starts and runs on its journal,
says so on /api/health, refuses a change that no longer fits with a server
error (and health says so at once), writes everything once there is room
again, and a stop that could not write says so once instead of claiming a
safe stop.

Two disks run the same story: a small tmpfs mounted over the data directory
(root with CAP_SYS_ADMIN can mount one), and a file-size limit on the
program (RLIMIT_FSIZE, moved while it runs), which any machine has."""

import contextlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import ConsoleApi, eventually, http_get, settled_data, start_program, write_data

EXITED = "已安全退出"
STOP_FAILED = "退出时群管数据文件写入失败"
WRITE_FAILED = "写入群管数据检查点失败"
ROWS = "/api/admin/modules/command-customization/items"


def can_mount():
    """Why this machine cannot mount a tmpfs ("" when it can try)."""
    if shutil.which("mount") is None or shutil.which("umount") is None:
        return "mount(8) and umount(8) are not installed"
    try:
        status = Path("/proc/self/status").read_text()
        caps = int(re.search(r"^CapEff:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
    except (OSError, AttributeError, ValueError):
        return "the process's capabilities cannot be read from /proc/self/status"
    if not caps & (1 << 21):
        return "the test runs without CAP_SYS_ADMIN, which mounting a tmpfs needs"
    return ""


class TmpfsDisk:
    """A 16 MiB tmpfs over the data directory, filled on demand."""

    reason = "磁盘空间不足"

    def __init__(self, directory):
        self.dir, self.filler = Path(directory), Path(directory) / "filler"
        self.dir.mkdir(parents=True, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", str(self.dir)],
                           capture_output=True, text=True)
        # The machine can mount (can_mount): a failure here is one.
        assert r.returncode == 0, f"mounting a tmpfs failed: {r.stderr.strip()}"
        self.mounted = True

    def fill(self, leave):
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

    @contextlib.contextmanager
    def starting(self):
        yield

    def short(self, run=None):
        """Room for journal records, not for a whole write of the file."""
        self.fill(leave=256 << 10)

    def full(self, run):
        """No room even for the journal."""
        self.fill(leave=0)

    def free(self, run=None):
        self.filler.unlink(missing_ok=True)

    def close(self):
        subprocess.run(["umount", "-l", str(self.dir)], capture_output=True)


class LimitDisk:
    """A file-size limit on the program: a write beyond it fails (EFBIG) as
    it would on a full disk; the limit is set for a start and moved on the
    running program (prlimit)."""

    reason = "文件写入失败"
    SHORT = 1 << 20  # below the data file's 2 MB, far above the journal's size

    def __init__(self, directory):
        self.dir = Path(directory)
        self.limit = None

    @contextlib.contextmanager
    def starting(self):
        """The programs started inside begin with the limit in force."""
        limit, original = self.limit, subprocess.Popen
        if limit is None:
            yield
            return

        def limited(*args, **kwargs):
            def pre():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            kwargs["preexec_fn"] = pre
            return original(*args, **kwargs)

        subprocess.Popen = limited
        try:
            yield
        finally:
            subprocess.Popen = original

    def set(self, run, limit):
        self.limit = limit
        if run is not None:
            value = resource.RLIM_INFINITY if limit is None else limit
            resource.prlimit(run.proc.pid, resource.RLIMIT_FSIZE, (value, resource.RLIM_INFINITY))

    def short(self, run=None):
        self.set(run, self.SHORT)

    def full(self, run):
        journal = self.dir / "suite.json.journal"
        self.set(run, journal.stat().st_size if journal.exists() else 0)

    def free(self, run=None):
        self.set(run, None)

    def close(self):
        pass


@pytest.fixture(params=["tmpfs", "file-size-limit"])
def disk(request, workdir, program):
    if request.param == "tmpfs":
        why = can_mount()
        if why:
            pytest.skip(f"no tmpfs: {why} (the file-size-limit run tells the same story)")
        d = TmpfsDisk(workdir / "data")
    else:
        d = LimitDisk(workdir / "data")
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


def go_duration(text):
    """Seconds of a Go duration text ("1.5s", "2m8s", "300ms")."""
    units = {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "us": 1e-6, "µs": 1e-6, "ns": 1e-9}
    parts = re.findall(r"([0-9.]+)(ms|us|µs|ns|h|m|s)", text)
    assert parts, text
    return sum(float(n) * units[u] for n, u in parts)


def next_retry(run):
    """The pause before the program's next try of the whole write: the
    back-off its last failure announced."""
    lines = [line for line in run.stdout_lines if WRITE_FAILED in line]
    assert lines, run.stdout
    return go_duration(re.search(r"retry_in=(\S+)", lines[-1]).group(1))


def test_full_disk_degrades_and_recovers(program, workdir, disk):
    data = workdir / "data" / "suite.json"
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
    disk.short()
    with disk.starting():
        run = start_program(program, workdir, console=True, config=run.config)
    api = ConsoleApi(run.port, workdir)
    doc = degraded(run)
    assert doc["data_file"]["status"] == "write_failing"
    assert disk.reason in doc["data_file"]["error"] and str(workdir) not in doc["data_file"]["error"]
    assert "闭嘴甲" in words(api)
    assert "闭嘴甲" not in data.read_text(encoding="utf-8")

    # No room even for the journal: a change is refused as the server's
    # fault, and health says so at once. The first few may still fit in the
    # journal's last page.
    disk.full(run)
    kept = set()
    for i in range(40):
        word = f"闭嘴乙{i}"
        status, body = add_row(api, word)
        if status != 200:
            break
        kept.add(word)
    assert status == 500, body
    assert disk.reason in body["message"]
    doc = health(run)
    assert doc["status"] == "degraded", doc
    assert doc["data_file"]["status"] == "changes_refused", doc
    assert disk.reason in doc["data_file"]["error"] and str(workdir) not in json.dumps(doc), doc
    assert doc["data_file"]["failures"] >= 1, doc  # the whole writes fail as well
    assert word not in words(api) and kept <= words(api)

    # Room again: the next try of the whole write (after the back-off the
    # program announced, grown while it failed) takes every acknowledged
    # change, and health is ok again.
    disk.free(run)
    eventually(lambda: health(run)["status"] == "ok", timeout=next_retry(run) + 30,
               what="a write after the disk was freed")
    assert "闭嘴甲" in data.read_text(encoding="utf-8")

    # A stop that cannot write the file says so once, promises no retry,
    # and exits non-zero. (A 2 MB file is written some 18 s after a change:
    # no background write is due during the stop.)
    disk.short(run)
    status, body = add_row(api, "闭嘴丙")
    assert status == 200, body
    before = len(run.stdout_lines)
    run.signal(signal.SIGTERM)
    assert run.wait() == 1
    assert EXITED not in run.stdout
    stop = run.stdout_lines[before:]
    errors = [line for line in stop if "level=ERROR" in line]
    assert len(errors) == 1 and STOP_FAILED in errors[0] and "suite.json.journal" in errors[0], run.stdout
    assert not [line for line in stop if "retry_in" in line], run.stdout

    disk.free()
    run = start_program(program, workdir, console=True, config=run.config)
    api = ConsoleApi(run.port, workdir)
    assert {"闭嘴甲", "闭嘴丙"} | kept <= words(api)
    assert health(run)["status"] == "ok"
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert EXITED in run.stdout


def test_a_refused_change_degrades_health_at_once_until_one_is_taken(program, workdir):
    """Health follows the journal's appends, not only the whole writes: the
    first answer after a refused change says so, the first after a taken
    one no longer does."""
    run = start_program(program, workdir, console=True)
    api = ConsoleApi(run.port, workdir)
    status, body = add_row(api, "闭嘴甲")
    assert status == 200, body
    # Written back: no whole write is due while the limit holds.
    assert "闭嘴甲" in settled_data(workdir / "data" / "suite.json").decode("utf-8")
    assert health(run)["status"] == "ok"

    disk = LimitDisk(workdir / "data")
    disk.full(run)
    status, body = add_row(api, "闭嘴乙")
    assert status == 500, body
    doc = health(run)
    assert doc["status"] == "degraded", doc
    refused = doc["data_file"]
    assert refused["status"] == "changes_refused", doc
    assert refused["error"] == "修改无法写入群管数据日志：" + disk.reason, doc
    assert refused["refusals"] == 1 and "failures" not in refused, doc
    assert str(workdir) not in json.dumps(doc)
    run.wait_for_line(r"level=ERROR msg=保存群管数据失败 .*suite\.json\.journal")
    status, body = add_row(api, "闭嘴丙")
    assert status == 500, body
    assert health(run)["data_file"]["refusals"] == 2

    disk.free(run)
    status, body = add_row(api, "闭嘴丁")
    assert status == 200, body
    assert health(run)["status"] == "ok"
    assert words(api) >= {"闭嘴甲", "闭嘴丁"} and not words(api) & {"闭嘴乙", "闭嘴丙"}
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert EXITED in run.stdout
