"""Damage to the data file or its journal found at a start: every intact
acknowledged change comes back, every damaged file is kept under the next
free .corrupt name, the log names the true cause with the records applied
and kept aside, and /api/health says the data was recovered: with losses
(an ERROR) only when a change was lost or set aside, and until a run has
shown it, even when the start that found it was killed. A damaged mark the
file proves, and a file edited by hand after a clean stop, cost nothing.

The changes that matter are the "journal-only" ones: acknowledged after the
last whole write of suite.json, so that only the journal holds them when the
program is killed. The data file here is large (4 MiB), so the background
writer holds its write back for minutes (a file's write waits longer the
larger it is): each test checks that the file lacks them before it damages
anything."""

import hashlib
import json
import re
import signal
from pathlib import Path

from conftest import ConsoleApi, http_get, start_program, write_data

ROWS = "/api/admin/modules/command-customization/items"
SUMMARY = "群管数据恢复时发现损坏"


def add_row(api, word):
    status, body = api.call("POST", ROWS, {"original_command": "禁言", "custom_command": word, "permission": "副群主",
                                           "enabled": True})
    assert status == 200, body


def words(api):
    status, body = api.call("GET", "/api/admin/modules/command-customization")
    assert status == 200, body
    return {i["values"].get("custom_command") for i in body["data"]["items"]}


def frames(data):
    """The frames of a journal's bytes as (offset, size, kind, body)."""
    out, pos = [], 0
    while len(data) - pos >= 9:
        length = int.from_bytes(data[pos:pos + 4], "little")
        if length == 0 or len(data) - pos - 8 < length:
            break
        out.append((pos, 8 + length, data[pos + 8:pos + 9], data[pos + 9:pos + 8 + length]))
        pos += 8 + length
    assert pos == len(data), "the journal holds more than whole frames"
    return out


def seq_of(body):
    return json.loads(body.split(b"\n", 1)[0])["seq"]


def journal_only(journal, data):
    """The change records the data file does not hold: those after the mark
    (the header's or a checkpoint's) that names the file's text."""
    digest = hashlib.sha256(data).hexdigest()
    held = None
    for _, _, kind, body in frames(journal):
        if kind in (b"H", b"C") and json.loads(body)["sha256"] == digest:
            held = json.loads(body)["seq"]
    assert held is not None, "the journal names no checkpoint of the data file"
    return [seq_of(body) for _, _, kind, body in frames(journal) if kind == b"R" and seq_of(body) > held]


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0x20
    return bytes(data)


class Data:
    """The data directory of a program that is started, changed and killed."""

    def __init__(self, program, workdir):
        self.program, self.workdir = program, Path(workdir)
        self.file = workdir / "data" / "suite.json"
        self.journal = Path(str(self.file) + ".journal")
        self.run = None
        write_data(workdir, settings={"blob": {"x": "x" * (4 << 20)}})

    def start(self):
        config = self.run.config if self.run else None
        self.run = start_program(self.program, self.workdir, console=True, config=config)
        return ConsoleApi(self.run.port, self.workdir)

    def stop(self):
        self.run.signal(signal.SIGTERM)
        assert self.run.wait() == 0, self.run.stdout

    def kill(self):
        self.run.signal(signal.SIGKILL)
        self.run.wait()

    def changes(self, api, words_):
        for w in words_:
            add_row(api, w)

    def killed_with_journal_only(self, api, words_):
        """Makes the changes, kills the program, and answers the journal's
        records the file does not hold (the file is checked to lack them)."""
        self.changes(api, words_)
        self.kill()
        text = self.file.read_text(encoding="utf-8")
        assert not any(w in text for w in words_), "the data file was written before the kill"
        return journal_only(self.journal.read_bytes(), self.file.read_bytes())

    def summary(self):
        """The start's one line on what recovery found."""
        lines = [line for line in self.run.stdout.splitlines() if SUMMARY in line]
        assert len(lines) == 1, self.run.stdout
        return lines[0]

    def health(self):
        status, body = http_get(self.run.port, "/api/health")
        assert status == 200, body
        return json.loads(body)["data"]


def field(line, key):
    m = re.search(r"\b" + key + r'=("(?:[^"\\]|\\.)*"|\S+)', line)
    assert m, f"no {key} in {line}"
    v = m.group(1)
    return json.loads(v) if v.startswith('"') else v


def check_reported(d, cause, applied, kept_aside, kept_files, losses):
    """The log line and (with the console's rendering) the health report;
    applied None: any number of records. Damage that cost no change is no
    error and leaves the program healthy, its report aside."""
    line = d.summary()
    assert ("level=ERROR" if losses else "level=WARN") in line, line
    assert ("level=ERROR" in d.run.stdout) == losses, d.run.stdout
    assert cause in field(line, "cause"), line
    if applied is not None:
        assert field(line, "applied") == str(applied), line
    assert field(line, "kept_aside") == str(kept_aside), line
    assert sorted(filter(None, field(line, "kept").split(","))) == sorted(kept_files), line
    doc = d.health()
    assert doc["status"] == ("degraded" if losses else "ok"), doc
    assert doc["data_file"]["status"] == ("recovered_with_losses" if losses else "recovered"), doc
    rec = doc["data_file"]["recovery"]
    assert rec["losses"] is losses, rec
    assert cause in rec["cause"] and str(d.workdir) not in rec["cause"], rec
    assert rec["applied"] == int(field(line, "applied")) and rec["kept_aside"] == kept_aside, rec
    assert sorted(rec["kept_files"]) == sorted(kept_files), rec


def check_cleared(d):
    """A start without new damage reports none."""
    assert SUMMARY not in d.run.stdout, d.run.stdout
    doc = d.health()
    rec = doc.get("data_file", {}).get("recovery")
    assert doc["status"] == "ok" and (rec is None or rec.get("losses") is False), doc


def written_then_journal_only(program, workdir, held, lost):
    """A file written by a clean stop with the changes held, then the
    changes lost only in the journal when killed; answers (data, their
    records)."""
    d = Data(program, workdir)
    api = d.start()
    d.changes(api, held)
    d.stop()
    api = d.start()
    return d, d.killed_with_journal_only(api, lost)


HELD = [f"闭嘴甲{i}" for i in range(3)]
LOST = [f"闭嘴乙{i}" for i in range(6)]


def test_a_damaged_record_the_file_holds_costs_nothing(program, workdir):
    d, only = written_then_journal_only(program, workdir, HELD, LOST)
    journal = d.journal.read_bytes()
    held_by_file = [(o, s) for o, s, kind, body in frames(journal) if kind == b"R" and seq_of(body) < min(only)]
    assert held_by_file
    o, s = held_by_file[0]
    damaged = flip(journal, o + s - 3)  # inside the body: its checksum fails
    d.journal.write_bytes(damaged)

    api = d.start()
    assert set(HELD + LOST) <= words(api)
    assert Path(str(d.journal) + ".corrupt").read_bytes() == damaged
    check_reported(d, "日志中间的记录已损坏", len(only), 0, ["suite.json.journal.corrupt"], False)
    d.stop()
    d.start()
    check_cleared(d)


def test_a_damaged_journal_header_costs_nothing(program, workdir):
    # A journal begun at a start on a file without one: its header alone
    # names the file.
    d = Data(program, workdir)
    d.start()
    d.stop()
    d.journal.unlink()
    Path(str(d.file) + ".bak").unlink()
    api = d.start()
    only = d.killed_with_journal_only(api, LOST)
    assert not any(kind == b"C" for _, _, kind, _ in frames(d.journal.read_bytes()))
    journal = d.journal.read_bytes()
    assert frames(journal)[0][2] == b"H"
    damaged = flip(journal, journal.index(b'"sha256":"') + 20)
    d.journal.write_bytes(damaged)

    api = d.start()
    assert set(LOST) <= words(api)
    assert Path(str(d.journal) + ".corrupt").read_bytes() == damaged
    check_reported(d, "日志头已损坏", len(only), 0, ["suite.json.journal.corrupt"], False)


def test_a_changed_value_in_the_file_is_recovered_from_its_backup_and_journal(program, workdir):
    d, only = written_then_journal_only(program, workdir, HELD, LOST)
    text = d.file.read_text(encoding="utf-8")
    changed = text.replace("xxxxxxxx", "xxxxyxxx", 1)
    json.loads(changed)  # still a valid document
    d.file.write_text(changed, encoding="utf-8")

    api = d.start()
    assert set(HELD + LOST) <= words(api)
    assert Path(str(d.file) + ".corrupt").read_text(encoding="utf-8") == changed
    assert not Path(str(d.journal) + ".corrupt").exists()  # the journal was sound: it stays
    # Every record since the .bak's checkpoint: the held changes too.
    line = d.summary()
    assert "数据文件与日志不对应" in field(line, "cause"), line
    assert int(field(line, "applied")) >= len(only) + len(HELD), line
    check_reported(d, "数据文件与日志不对应", int(field(line, "applied")), 0, ["suite.json.corrupt"], False)
    assert "xxxxyxxx" not in d.file.read_text(encoding="utf-8")


def edit_by_hand(path, replace, key="hand"):
    """Edits the data file as an editor that writes a new file and renames
    it does: a settings key added, and a row's word replaced."""
    doc = json.loads(path.read_text(encoding="utf-8"))
    doc["settings"][key] = {"by": "hand"}
    for old, new in replace.items():
        for row in doc["items"]["command-customization"]:
            if row["values"].get("custom_command") == old:
                row["values"]["custom_command"] = new
    temp = path.with_name(path.name + ".edit")
    temp.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    temp.replace(path)


def kept_files(d):
    return sorted(p.name for p in d.file.parent.iterdir() if ".corrupt" in p.name)


def test_a_file_changed_by_hand_after_a_clean_stop_is_no_damage(program, workdir):
    # Every change of the journal was written to the file before: the edit
    # stands, as it is, without a word of damage; each edit the same.
    d = Data(program, workdir)
    api = d.start()
    d.changes(api, HELD)
    d.stop()
    for n in range(2):
        edit_by_hand(d.file, {HELD[n]: f"手改的{n}"})
        edited = d.file.read_bytes()
        api = d.start()
        got = words(api)
        assert f"手改的{n}" in got and HELD[n] not in got and set(HELD[n + 1:]) <= got
        assert kept_files(d) == []
        out = "".join(line for line in d.run.stdout.splitlines(True) if "群管数据" in line)
        assert SUMMARY not in out and "level=ERROR" not in out and "level=WARN" not in out, d.run.stdout
        assert len([line for line in out.splitlines() if "手工修改" in line]) <= 1, out
        doc = d.health()
        assert doc["status"] == "ok" and "data_file" not in doc, doc
        # What the new journal builds on is what the .bak holds.
        assert Path(str(d.file) + ".bak").read_bytes() == edited
        d.stop()


def test_a_bad_length_in_the_middle_of_the_journal_costs_nothing(program, workdir):
    # The record itself is whole (its checksum says so): it and every record
    # after it are applied.
    d, only = written_then_journal_only(program, workdir, HELD, LOST)
    journal = d.journal.read_bytes()
    records = [(o, s) for o, s, kind, body in frames(journal) if kind == b"R" and seq_of(body) in only]
    o, _ = records[2]
    damaged = bytearray(journal)
    damaged[o + 3] = 0x7F
    d.journal.write_bytes(bytes(damaged))
    api = d.start()
    assert set(HELD + LOST) <= words(api)
    assert Path(str(d.journal) + ".corrupt").read_bytes() == bytes(damaged)
    check_reported(d, "长度已损坏", len(only), 0, ["suite.json.journal.corrupt"], False)


def test_a_damaged_record_the_file_lacks_keeps_the_later_ones_aside(program, workdir):
    # That record is lost; the ones after it cannot be placed and stay in the
    # .corrupt journal, counted; the ones before it are applied.
    d, only = written_then_journal_only(program, workdir, HELD, LOST)
    journal = d.journal.read_bytes()
    records = [(o, s) for o, s, kind, body in frames(journal) if kind == b"R" and seq_of(body) in only]
    middle = len(records) // 2
    o, s = records[middle]
    damaged = flip(journal, o + s - 3)
    d.journal.write_bytes(damaged)
    api = d.start()
    got = words(api)
    assert set(HELD) <= got
    before = [w for w in LOST if w in got]
    assert before and before == LOST[:len(before)], got
    assert Path(str(d.journal) + ".corrupt").read_bytes() == damaged
    check_reported(d, "日志中间的记录已损坏", middle, len(records) - middle - 1, ["suite.json.journal.corrupt"],
                   True)


def test_every_damaged_data_file_is_kept(program, workdir):
    d = Data(program, workdir)
    api = d.start()
    d.changes(api, HELD)
    d.stop()
    corrupt = Path(str(d.file) + ".corrupt")
    for n, garbage in enumerate([b"{ torn first", b"{ torn second"]):
        d.file.write_bytes(garbage)
        api = d.start()
        assert set(HELD) <= words(api)
        name = "suite.json.corrupt" + ("" if n == 0 else f".{n}")
        assert Path(str(d.file.parent / name)).read_bytes() == garbage
        check_reported(d, "数据文件无法解析", None, 0, [name], False)
        d.stop()
    assert corrupt.read_bytes() == b"{ torn first"


def test_a_start_killed_right_after_it_recovered_loses_nothing(program, workdir):
    d, only = written_then_journal_only(program, workdir, HELD, LOST)
    journal = d.journal.read_bytes()
    held_by_file = [(o, s) for o, s, kind, body in frames(journal) if kind == b"R" and seq_of(body) < min(only)]
    o, s = held_by_file[0]
    damaged = flip(journal, o + s - 3)
    d.journal.write_bytes(damaged)
    d.start()
    d.summary()  # logged once the new journal is in place
    d.kill()
    frames(d.journal.read_bytes())  # whole frames only
    api = d.start()
    assert set(HELD + LOST) <= words(api)
    assert Path(str(d.journal) + ".corrupt").read_bytes() == damaged
    assert not Path(str(d.journal) + ".corrupt.1").exists()
    check_cleared(d)


TWENTY = [f"闭嘴丙{i}" for i in range(20)]


def test_a_hand_edit_after_a_kill_inside_the_whole_write_loses_nothing(program, workdir):
    # The whole write's mark is durable, the old file has its .bak name as
    # well, the new file never takes its name: the write fails right there
    # (a directory where the .bak goes), the stop ends the program, and the
    # files are what a kill at that step leaves. The journal's last mark
    # names a file never written, so its changes are in no written file.
    d = Data(program, workdir)
    api = d.start()
    d.changes(api, TWENTY)
    bak = Path(str(d.file) + ".bak")
    if bak.exists():
        bak.unlink()
    bak.mkdir()
    d.run.signal(signal.SIGTERM)
    assert d.run.wait() != 0, d.run.stdout
    bak.rmdir()
    bak.write_bytes(d.file.read_bytes())  # the .bak as the write's link left it
    text = d.file.read_text(encoding="utf-8")
    assert not any(w in text for w in TWENTY), "the data file was written"
    last = frames(d.journal.read_bytes())[-1]
    assert last[2] == b"C" and json.loads(last[3])["sha256"] != hashlib.sha256(d.file.read_bytes()).hexdigest()
    edit_by_hand(d.file, {})
    edited = d.file.read_bytes()

    api = d.start()
    assert set(TWENTY) <= words(api)
    # The edit is not lost either: kept, and said.
    assert Path(str(d.file) + ".corrupt").read_bytes() == edited
    line = d.summary()
    assert "已改用备份和日志" in field(line, "cause") and "此前都已写入" not in line, line
    assert int(field(line, "applied")) >= len(TWENTY), line  # and what the first start itself changed
    check_reported(d, "数据文件与日志不对应", None, 0, ["suite.json.corrupt"], False)


def test_changes_made_on_a_recipe_edit_survive_the_file_lost(program, workdir):
    # The README's recipe: a clean stop, the journal removed, the file
    # edited; then changes, a kill before any whole write, and suite.json
    # lost (missing, or cut short): the .bak with the journal has them all.
    for loss in ("missing", "cut short"):
        d = Data(program, workdir / loss.replace(" ", "-"))
        api = d.start()
        d.changes(api, HELD)
        d.stop()
        d.journal.unlink()
        edit_by_hand(d.file, {HELD[0]: "手改的"})
        api = d.start()
        d.killed_with_journal_only(api, LOST)
        if loss == "missing":
            d.file.unlink()
        else:
            d.file.write_bytes(d.file.read_bytes()[:4096])
        api = d.start()
        got = words(api)
        assert set(LOST) <= got, (loss, got)
        assert "手改的" in got and HELD[0] not in got
        doc = d.health()
        assert doc["status"] == "ok", doc
        if loss == "missing":
            assert SUMMARY not in d.run.stdout, d.run.stdout
        else:
            check_reported(d, "数据文件无法解析", len(LOST), 0, ["suite.json.corrupt"], False)
        d.stop()


def test_a_damaged_last_mark_after_a_clean_stop_costs_nothing(program, workdir):
    # The stop's own checkpoint mark ends the journal; one byte of it
    # changed: the file, untouched, proves what it said.
    d = Data(program, workdir)
    api = d.start()
    d.changes(api, HELD)
    d.stop()
    journal = d.journal.read_bytes()
    o, s, kind, body = frames(journal)[-1]
    file_bytes = d.file.read_bytes()
    assert kind == b"C" and json.loads(body)["sha256"] == hashlib.sha256(file_bytes).hexdigest()
    d.journal.write_bytes(flip(journal, o + s - 10))  # inside its sha256

    api = d.start()
    assert set(HELD) <= words(api)
    assert kept_files(d) == []
    check_reported(d, "检查点标记已损坏", 0, 0, [], False)
    assert d.file.read_bytes() == file_bytes
    assert d.journal.read_bytes().startswith(journal), "the journal as it was written"
    d.stop()
    d.start()
    check_cleared(d)


def start_killed_after_its_summary(d):
    """Starts the program and kills it once it has logged what recovery
    found: the new journal is in place by then."""
    d.run = start_program(d.program, d.workdir, config=d.run.config)
    line = d.run.wait_for_line(SUMMARY)
    d.kill()
    return line


LOSSES = [
    ("日志中间的记录已损坏", lambda records: len(records) // 2),
    ("日志最后一条记录校验失败", lambda records: len(records) - 1),
]


def test_a_loss_found_by_a_killed_start_is_reported_until_a_run_has_shown_it(program, workdir):
    for n, (cause, which) in enumerate(LOSSES):
        d, only = written_then_journal_only(program, workdir / f"case{n}", HELD, LOST)
        journal = d.journal.read_bytes()
        records = [(o, s) for o, s, kind, body in frames(journal) if kind == b"R" and seq_of(body) in only]
        at = which(records)
        o, s = records[at]
        d.journal.write_bytes(flip(journal, o + s - 3))
        line = start_killed_after_its_summary(d)
        assert "level=ERROR" in line and cause in field(line, "cause"), line
        assert frames(d.journal.read_bytes()), "a new journal"

        # The next start finds nothing new, and still reports the loss, for
        # its whole run.
        api = d.start()
        got = words(api)
        before = [w for w in LOST if w in got]
        assert set(HELD) <= got and before and before == LOST[:len(before)] and len(before) < len(LOST), got
        assert SUMMARY not in d.run.stdout, d.run.stdout
        for _ in range(2):
            doc = d.health()
            assert doc["status"] == "degraded", doc
            assert doc["data_file"]["status"] == "recovered_with_losses", doc
            rec = doc["data_file"]["recovery"]
            assert rec["losses"] is True and cause in rec["cause"], rec
            assert rec["kept_aside"] == len(records) - at - 1 and rec["kept_files"] == ["suite.json.journal.corrupt"]
        carried = d.run.wait_for_line("尚未显示过")
        assert "level=ERROR" in carried and cause in field(carried, "cause"), carried
        d.stop()

        # Shown: the start after that one reports none.
        d.start()
        check_cleared(d)
        assert "尚未显示过" not in d.run.stdout, d.run.stdout
        d.stop()


def test_a_missing_file_with_an_unusable_backup_creates_no_data_while_the_journal_holds_changes(program, workdir):
    d = Data(program, workdir)
    api = d.start()
    d.changes(api, HELD)
    d.kill()
    assert frames(d.journal.read_bytes()), "the changes are in the journal"
    bak = Path(str(d.file) + ".bak")
    d.file.unlink()
    bak.write_bytes(b"{ torn")

    run = start_program(program, workdir, config=d.run.config)
    assert run.wait() != 0, run.stdout
    out = run.stdout + run.stderr
    assert "拒绝以空数据启动" in out, out
    assert "新建数据" not in out.replace("未新建数据", ""), out
    assert not d.file.exists() and bak.read_bytes() == b"{ torn" and kept_files(d) == []

    # The operator gives the changes up: the next start says what it does.
    d.journal.rename(d.file.parent / "given-up.journal")
    d.run = start_program(program, workdir, config=d.run.config, console=True)
    line = d.run.wait_for_line("已保留损坏的备份并新建数据")
    assert "level=ERROR" in line, line
    assert Path(str(bak) + ".corrupt").read_bytes() == b"{ torn"
    check_reported(d, "备份无法读取", 0, 0, ["suite.json.bak.corrupt"], True)
