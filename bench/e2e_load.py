#!/usr/bin/python3
"""What an operator sees under load: the real program against the scripted
fake framework of tests/e2e, with a data file of a bot that has run for a
year (100 managed groups, --rows old check-in rows and the rows that go with
them). Run by hand, one scenario (or all) per call; prints one line per
figure.

  /usr/bin/python3 bench/e2e_load.py --binary build/zever-udizavaver --rows 24000 --scenario signin

Scenarios:
  message  100 ordinary messages into one group, then a 签到: CPU per ordinary message, reply wait
  signin   one 签到 alone, median wall time to the reply frame over 20 members and groups
  rush     1,000 签到 pushed at once, then 1,000 one after another
  steady   mixed events at --rate (500/s) over 50 groups for --seconds (60)
  memory   我的签到 at --rate (40/s) for --seconds (120), RSS every 10 s
  disk     one 签到 every --interval (1.5) s for --seconds (60): bytes written and CPU per change
  speech   ordinary chat at --rate (5/s) over the 100 groups for --seconds (60) on a file with
           --speech counts in "speech-stats" (5 members a day per group, going back up to a year):
           bytes written and CPU per message, the largest journal record, RSS 3 s in, each minute
           and at the end; then the cost of 今日发言, 我的发言 and 本年发言
  quiet    --count (10) ordinary messages --interval (30) s apart once the start's writes settled:
           bytes written and CPU per message, each message's interval after it included
  kill     --count (100) messages of one member over 10 s, SIGKILL 2 s after the last, a start on
           what the kill left: 我的发言 after it, and the start's time against a start on the
           settled file
  crash    chat at --rate (1000/s) until the journal holds --journal-share (0.45) of the data
           file, SIGKILL, then the start on what the kill left against a start on the settled file
  lone     one isolated change (--change messages: --count (25) quiet messages, one batch of
           speech counts; --change signin: one 签到), then --seconds (720) quiet: whole-file writes
           (the file replaced under its name) and bytes written in all; then a clean stop right
           after the same change: its whole-file writes

Scenarios wait up to --settle (60) s for the start's writes to reach the data file; the writer
puts a large file back about every 5 minutes. With --restart the program is stopped cleanly
and started again first, as a bot that has run before: the first start's writes (the
built-in defaults the file built here lacks) are then in the file.
"""

import argparse
import asyncio
import hashlib
import itertools
import json
import os
import re
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from conftest import (Program, group_message, journal_frames, managed_record, row, start_program,  # noqa: E402
                      write_data)
from fake_framework import FakeFramework, Plan, accounts_and_groups  # noqa: E402

TOKEN = "load-token"
BOT = 3300001
GROUPS = [610000001 + i for i in range(100)]
OLD_QQ = 1000000    # members of the old rows
CHAT_QQ = 1500000   # members who only chat and ask
NEW_QQ = 2000000    # members new today: each signs in once
OTHER_QQ = 3000000  # list entries and invitees: never speak
DROPPED = "事件队列已满，丢弃一条 SDK 事件"
QUESTION, ANSWER = "怎么签到", "发送 签到 即可"
MODULES = {"points": {"sign_in": True, "sign_points": "1|10"}}
SEND_OK = {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}}
CAP = 300.0  # longest wait for a backlog of answers


# ---- the data file ----

def speech_counts(n, now):
    """n speech counts: 5 members a day in each of the 100 groups, the most
    recent days first (180,000 is about a year)."""
    counts, day = {}, 0
    while len(counts) < n:
        date = (now - timedelta(days=day)).strftime("%Y-%m-%d")
        for g in GROUPS:
            for j in range(5):
                if len(counts) >= n:
                    break
                counts[f"{BOT}|{g}|{CHAT_QQ + (day * 5 + j) % 200}|{date}"] = 1 + (day + j) % 30
        day += 1
    return counts


def build_data(directory, n, speech=0):
    """data/suite.json with the 100 groups (and one Q&A row each), speech
    counts when speech > 0 and, for n > 0, n check-in rows of n/24 members
    with their ledgers, sign-in states, rewards, lists, feedback, invites and
    a full audit log."""
    now = datetime.now().astimezone().replace(microsecond=0)
    items, settings, ids = {}, {}, itertools.count(1)
    if speech > 0:
        settings["speech-stats"] = {"counts": speech_counts(speech, now), "updated_at": now.isoformat()}

    def add(module, values):
        items.setdefault(module, []).append(row(next(ids), module, values))

    for g in GROUPS:
        add("group-authorizations", managed_record(g, BOT, modules=MODULES))
        add("qa", {"question": QUESTION, "match_type": "exact", "response": ANSWER, "self_id": str(BOT),
                   "groups": [str(g)]})
    fields = {"migrations": {"points_to_coins_v1": True}}
    if n <= 0:
        return write_data(directory, items, settings, **fields)

    members = max(1, n // 24)
    per = -(-n // members)
    step = max(1, 365 // per)  # each member's rows fall on distinct days
    last = {}
    for i in range(n):
        m, k = i % members, i // members
        group, qq = str(GROUPS[m % len(GROUPS)]), str(OLD_QQ + m)
        at = (now - timedelta(days=1 + (m * 7 + k * step) % 365)).replace(hour=8, minute=m % 60, second=k % 60)
        date, stamp = at.strftime("%Y-%m-%d"), at.isoformat()
        add("checkin-records", {"self_id": str(BOT), "group_id": group, "qq": qq, "nickname": f"成员{m}",
                                "card": f"群名片{m}", "date": date, "award": 1 + i % 10, "signed_at": stamp})
        if i % 4 == 0:
            add("mantou-rewards", {"self_id": str(BOT), "group_id": group, "reward_type": "sign", "qq": qq,
                                   "unique": date, "amount": 1, "created_at": stamp})
        last[m] = max(last.get(m, ""), date)
    for m in range(members):
        scope = {"self_id": str(BOT), "group_id": str(GROUPS[m % len(GROUPS)]), "qq": str(OLD_QQ + m)}
        add("coin-ledger", {**scope, "coins": 5 * per + m % 50})
        add("points-ledger", {**scope, "points": m % 30})
        add("mantou-ledger", {**scope, "mantou": m % 20})
        settings[f"points-sign/{BOT}/{scope['group_id']}/{scope['qq']}"] = {"date": last[m]}
    stamp = now.isoformat()
    for i in range(n // 100):
        g = str(GROUPS[i % len(GROUPS)])
        add("lists", {"qq": str(OTHER_QQ + i), "list_type": "black" if i % 2 else "white", "note": "旧名单",
                      "self_id": str(BOT), "enabled": True, "groups": [g]})
        add("feedback", {"self_id": str(BOT), "group_id": g, "qq": str(OLD_QQ + i % members),
                         "content": f"希望群里多办活动，第 {i} 条留言", "created_at": stamp})
    for i in range(n // 20):
        add("invites", {"group_id": str(GROUPS[i % len(GROUPS)]), "inviter": str(OLD_QQ + i % members),
                        "invitee": str(OTHER_QQ + 500000 + i), "self_ids": [str(BOT)], "joined_at": stamp,
                        "status": "joined"})
    fields["logs"] = [{"id": f"{0xa0000000 + i:024x}", "action": "变更金币", "module": "coin-ledger",
                       "detail": {"self_id": str(BOT), "group_id": str(GROUPS[i % 100]), "qq": str(OLD_QQ + i),
                                  "delta": 3, "balance": 40 + i % 7},
                       "created_at": (now - timedelta(seconds=2000 - i)).isoformat()} for i in range(2000)]
    return write_data(directory, items, settings, **fields)


# ---- the program, the fake and what the program sent ----

class Bench:
    def __init__(self, binary, rows, keep, speech=0, settle=60.0):
        os.environ["ZV_BINARY"] = str(Path(binary).resolve())
        self.keep, self.closed, self.settle_timeout = keep, False, settle
        self.dir = Path(tempfile.mkdtemp(prefix="zv-e2e-load-"))
        self.data = build_data(self.dir, rows, speech)
        self.size = self.data.stat().st_size  # as written here; the program may write it back larger
        self.journal = Path(str(self.data) + ".journal")
        self.replies = []  # (monotonic time, group, text) of every send_group_msg
        self.cond = threading.Condition()
        acts = {**accounts_and_groups({str(BOT): [(g, f"群{g}", 200) for g in GROUPS]}),
                "send_group_msg": self._sent,
                "get_group_member_list": {"ok": True, "data": [{"user_id": BOT, "role": "admin"}]},
                "upload_group_image": {"ok": True, "data": {"type": "image", "data": {"file_id": "avatar-1"}}}}
        self.fake = FakeFramework([Plan(actions=acts)])
        self.program = Program(self.dir)
        t0 = time.monotonic()
        try:
            self.run = start_program(self.program, self.dir, self.fake, TOKEN, bot_uins=[str(BOT)])
        except BaseException:
            self.program.cleanup()
            self.fake.stop()
            raise
        self.startup = time.monotonic() - t0
        self.pid = self.run.proc.pid
        self.conn = self.fake.connections[0]
        self.config = self.run.config
        self.msg_ids = itertools.count(1)
        self.new_members = itertools.count(NEW_QQ)

    def restart(self, sig):
        """Stops the program with sig and starts it again on what that left;
        returns the start's wall seconds (to authenticated)."""
        self.run.signal(sig)
        self.run.wait(timeout=120)
        seen = len(self.fake.connections)
        t0 = time.monotonic()
        self.run = start_program(self.program, self.dir, self.fake, TOKEN, config=self.config)
        took = time.monotonic() - t0
        self.fake.wait_connections(seen + 1)
        self.pid = self.run.proc.pid
        self.conn = self.fake.connections[-1]
        return took

    def _sent(self, frame):
        params = frame.get("params") or {}
        segments = params.get("message") or []
        text = "".join(s.get("data", {}).get("text", "") for s in segments if s.get("type") == "text")
        with self.cond:
            self.replies.append((time.monotonic(), str(params.get("group_id")), text))
            self.cond.notify_all()
        return SEND_OK

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.run.signal()
            self.run.wait(timeout=60)
        except AssertionError:
            print("  (killed: still running 60 s after SIGTERM)")
        finally:
            self.program.cleanup()
            self.fake.stop()
            if self.keep:
                print(f"kept {self.dir}")
            else:
                shutil.rmtree(self.dir, ignore_errors=True)

    # events

    def message(self, group, user, text):
        ev = group_message(BOT, group, next(self.msg_ids), text, user)
        ev["sender"].update(nickname=f"昵称{user}", card="")
        return ev

    def sign_in(self, group):
        return self.message(group, next(self.new_members), "签到")

    def push(self, payload):
        self.fake.push(payload)

    def burst(self, payloads):
        """Sends the events back to back from the fake's own loop, with no
        thread hand-over between them."""
        frames = [json.dumps({"type": "event", "data": p}, ensure_ascii=False) for p in payloads]

        async def send_all():
            for f in frames:
                await self.conn.ws.send(f)

        asyncio.run_coroutine_threadsafe(send_all(), self.fake._loop).result(120)

    # waits

    def reply_count(self):
        with self.cond:
            return len(self.replies)

    def wait_reply(self, group, since, timeout=30.0):
        """The time of the first answer to group among replies[since:]; None on time-out."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, g, _ in self.replies[since:]:
                    if g == str(group):
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.2))

    def drain(self, count, tick=None, cap=CAP):
        """Waits for count replies in all, or until the program has gone
        idle with no reply for 5 s (the rest were dropped or never come), or
        cap; calls tick() every second. Returns the number of replies."""
        start = time.monotonic()
        deadline = start + cap
        while self.reply_count() < count and time.monotonic() < deadline:
            c = self.cpu()
            with self.cond:
                self.cond.wait_for(lambda: len(self.replies) >= count, timeout=1.0)
            if tick:
                tick()
            last = self.replies[-1][0] if self.replies else 0.0
            if self.cpu() - c < 0.3 and time.monotonic() - max(last, start) > 5:
                break
        return self.reply_count()

    def settle(self, timeout=None):
        """Until the journal is written back and the program is idle again."""
        deadline = time.monotonic() + (self.settle_timeout if timeout is None else timeout)
        while time.monotonic() < deadline and not journal_written_back(self.journal):
            time.sleep(0.1)
        quiet = 0
        while time.monotonic() < deadline and quiet < 2:
            c = self.cpu()
            time.sleep(0.5)
            quiet = quiet + 1 if self.cpu() - c <= 0.02 else 0

    # the program's figures from /proc

    def cpu(self):
        """User plus system CPU seconds of all the program's threads."""
        stat = Path(f"/proc/{self.pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def run_time(self):
        """CPU seconds of the live threads at nanosecond resolution (the
        figure above counts 10 ms ticks); a thread that ended is missing."""
        total = 0
        for task in Path(f"/proc/{self.pid}/task").iterdir():
            try:
                total += int((task / "schedstat").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        return total / 1e9

    def rss_kib(self):
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def io(self):
        return {k: int(v) for k, v in (ln.split(": ") for ln in Path(f"/proc/{self.pid}/io").read_text().splitlines())}

    def dropped(self, since=0):
        """Events the full queues dropped, as their warnings count them: a
        line a second per group, with the count since its last."""
        counts = (re.search(r"\bdropped=(\d+)", line) for line in self.run.stdout_lines[since:] if DROPPED in line)
        return sum(int(m.group(1)) for m in counts if m)


def journal_written_back(path):
    """Whether the data file holds every record of the journal: it is empty,
    or its last frame is the checkpoint mark of the file as it is (the
    records before it stay until the next write, for the .bak)."""
    journal = Path(path)
    try:
        frames = journal_frames(journal.read_bytes())
    except FileNotFoundError:
        return True
    if not frames:
        return True
    kind, body = frames[-1]
    data = Path(str(journal)[:-len(".journal")])
    try:
        return kind == b"C" and json.loads(body).get("sha256") == hashlib.sha256(data.read_bytes()).hexdigest()
    except FileNotFoundError:
        return False


class FileReplacements:
    """Counts the whole-file writes of path (each puts a new file under its
    name) by watching its inode, and notes when each came; also whether the
    name was ever missing."""

    def __init__(self, path, every=0.002):
        self.path, self.every, self.times, self.missing = Path(path), every, [], 0
        self.t0, self.stop_flag = time.monotonic(), threading.Event()
        self.inode = self._inode()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _inode(self):
        try:
            return os.stat(self.path).st_ino
        except FileNotFoundError:
            self.missing += 1
            return None

    def _watch(self):
        while not self.stop_flag.wait(self.every):
            ino = self._inode()
            if ino is not None and ino != self.inode:
                self.times.append(time.monotonic() - self.t0)
                self.inode = ino

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return len(self.times)


def idle_cpu_rate(b, seconds=60.0):
    """CPU seconds per second of the program left alone (its timers and
    polls), to take off figures of sparse events."""
    c0, t0 = b.cpu(), time.monotonic()
    time.sleep(seconds)
    return (b.cpu() - c0) / (time.monotonic() - t0)


def figure(name, value, unit="", note=""):
    if isinstance(value, float):
        value = f"{value:.4g}"
    print(f"  {name}: " + " ".join(str(x) for x in (value, unit, note) if x != ""), flush=True)


def pace(b, rate, seconds, make, tick=None):
    """Sends make(i) at rate per second for seconds, in small batches; calls
    tick() between batches. Returns (events sent, wall seconds)."""
    total, start, sent = int(rate * seconds), time.monotonic(), 0
    while sent < total:
        elapsed = time.monotonic() - start
        due = min(total, int(elapsed * rate) + 1)
        if due > sent:
            b.burst([make(i) for i in range(sent, due)])
            sent = due
        if tick:
            tick()
        time.sleep(0.005)
    return sent, time.monotonic() - start


# ---- scenarios ----

def scenario_message(b, args):
    group = GROUPS[0]
    # A lone 签到 first: its cost comes off the total below.
    b.settle()
    c0, r0, before = b.cpu(), b.run_time(), b.reply_count()
    b.push(b.sign_in(group))
    if b.wait_reply(group, before) is None:
        raise SystemExit("no answer to a lone 签到")
    cpu_signin, run_signin = b.cpu() - c0, b.run_time() - r0
    b.settle()

    chat = [b.message(group, CHAT_QQ + i % 20, "今天天气不错") for i in range(100)]
    before, c0, r0, t0 = b.reply_count(), b.cpu(), b.run_time(), time.monotonic()
    b.burst(chat)
    t_sign = time.monotonic()
    b.push(b.sign_in(group))
    t_reply = b.wait_reply(group, before, timeout=CAP)
    if t_reply is None:
        raise SystemExit("no answer to the 签到 behind 100 messages")
    cpu_total, run_total, wall = b.cpu() - c0, b.run_time() - r0, t_reply - t0
    b.settle()
    c1, r1 = b.cpu(), b.run_time()
    time.sleep(wall)
    idle, run_idle = b.cpu() - c1, b.run_time() - r1
    net = cpu_total - (idle if idle > 0.02 * cpu_total else 0.0)
    run_net = run_total - (run_idle if run_idle > 0.02 * run_total else 0.0)
    figure("cpu per ordinary message (utime+stime)", (net - cpu_signin) / 100 * 1000, "ms")
    figure("cpu per ordinary message (threads' schedstat)", (run_net - run_signin) / 100 * 1000, "ms")
    figure("cpu of the 100 + 签到 / lone 签到 / idle baseline",
           f"{cpu_total:.3f} / {cpu_signin:.3f} / {idle:.3f}", "s")
    figure("签到 reply after the 100 (from its send)", (t_reply - t_sign) * 1000, "ms")
    figure("wall from first message to 签到 reply / 101", wall / 101 * 1000, "ms")

    # The same 100 closed by a question whose answer writes nothing: no
    # journal flush or write-back comes into the wall time.
    for _ in range(3):
        b.settle()
        before, t0 = b.reply_count(), time.monotonic()
        b.burst([b.message(group, CHAT_QQ + i % 20, "今天天气不错") for i in range(100)])
        b.push(b.message(group, CHAT_QQ, QUESTION))
        t_answer = b.wait_reply(group, before, timeout=CAP)
        if t_answer is None:
            raise SystemExit("no answer to the question behind 100 messages")
        figure("wall from first message to the Q&A answer / 101", (t_answer - t0) / 101 * 1000, "ms")


def scenario_signin(b, args):
    times = []
    for i in range(20):
        b.settle(timeout=10)
        group, before = GROUPS[(i * 37) % len(GROUPS)], b.reply_count()
        t0 = time.monotonic()
        b.push(b.sign_in(group))
        t = b.wait_reply(group, before)
        if t is None:
            raise SystemExit("a lone 签到 got no answer within 30 s")
        times.append((t - t0) * 1000)
    text = b.replies[-1][2]
    if "签到成功" not in text:
        print(f"  (the answer was not a success: {text!r})")
    figure("签到 reply, the first after the start", times[0], "ms")
    figure("签到 reply, median of 20", statistics.median(times), "ms")
    figure("签到 reply, min / max", f"{min(times):.1f} / {max(times):.1f}", "ms")


def scenario_rush(b, args):
    b.settle()
    events = [b.sign_in(GROUPS[i % len(GROUPS)]) for i in range(1000)]
    before, logged = b.reply_count(), len(b.run.stdout_lines)
    t0 = time.monotonic()
    b.burst(events)
    pushed = time.monotonic() - t0
    seen = b.drain(before + 1000) - before
    last = b.replies[-1][0] - t0 if seen else 0.0
    ok, dropped = sum("签到成功" in r[2] for r in b.replies[before:]), b.dropped(logged)
    figure("rush: answered", f"{seen} of 1000 ({ok} 签到成功)")
    figure("rush: pushed in", pushed, "s")
    figure("rush: time to the last answer", last, "s", "(cut off)" if seen + dropped < 1000 else "")
    figure("rush: dropped events (logged)", dropped)

    # One after another on a fresh program and data file: a rush cut off by
    # the cap leaves a backlog that would delay every answer.
    b.close()
    b = Bench(args.binary, args.rows, args.keep, args.speech, args.settle)
    try:
        b.settle()
        done, t0 = 0, time.monotonic()
        for i in range(1000):
            group, since = GROUPS[i % len(GROUPS)], b.reply_count()
            b.push(b.sign_in(group))
            if b.wait_reply(group, since) is None or time.monotonic() - t0 > CAP:
                break
            done += 1
        serial = time.monotonic() - t0
    finally:
        b.close()
    figure("one after another: answered", f"{done} of 1000 in {serial:.1f} s", "", "(cut off)" if done < 1000 else "")
    if done and seen:
        figure("rush time / one-after-another time (per answer)", (last / seen) / (serial / done))


def scenario_steady(b, args):
    rate, seconds = args.rate or 500.0, args.seconds or 60.0
    groups = GROUPS[:50]
    expected = [0]

    def make(i):
        group = groups[i % len(groups)]
        kind = i % 20
        if kind == 0:
            expected[0] += 1
            return b.sign_in(group)
        if kind == 10:
            expected[0] += 1
            return b.message(group, CHAT_QQ + i % 1000, QUESTION if i % 40 == 10 else "我的签到")
        return b.message(group, CHAT_QQ + i % 1000, "今天天气不错")

    b.settle()
    before, logged = b.reply_count(), len(b.run.stdout_lines)
    sent, wall = pace(b, rate, seconds, make)
    end = time.monotonic()
    seen = b.drain(before + expected[0]) - before
    drain = max(0.0, b.replies[-1][0] - end) if seen else 0.0
    figure("steady: events sent", f"{sent} in {wall:.1f} s ({sent / wall:.0f}/s)")
    figure("steady: replies seen", f"{seen} of {expected[0]} expected")
    figure("steady: last reply after the last send", drain, "s")
    figure("steady: dropped events (logged)", b.dropped(logged))


def scenario_memory(b, args):
    rate, seconds = args.rate or 40.0, args.seconds or 120.0
    b.settle()
    before, logged, start = b.reply_count(), len(b.run.stdout_lines), time.monotonic()
    samples = [(0.0, b.rss_kib())]

    def tick():
        # every 10 s, while sending and while the program catches up
        elapsed = time.monotonic() - start
        if elapsed >= 10 * len(samples):
            samples.append((elapsed, b.rss_kib()))

    def make(i):
        return b.message(GROUPS[i % len(GROUPS)], CHAT_QQ + i % 1000, "我的签到")

    sent, wall = pace(b, rate, seconds, make, tick)
    seen = b.drain(before + sent, tick) - before
    samples.append((time.monotonic() - start, b.rss_kib()))
    figure("memory: RSS samples (s:MiB)", " ".join(f"{t:.0f}:{k / 1024:.1f}" for t, k in samples))
    # A run shorter than two minutes compares its halves instead.
    window = min(60.0, samples[-1][0] / 2)
    first = [k for t, k in samples if t <= window]
    last = [k for t, k in samples if t >= samples[-1][0] - window]
    figure("memory: answered", f"{seen} of {sent} ({b.dropped(logged)} dropped events logged)")
    figure(f"memory: mean RSS last / first {window:.0f} s", statistics.mean(last) / statistics.mean(first))
    figure("memory: RSS end / start", samples[-1][1] / samples[0][1])


def scenario_disk(b, args):
    seconds, interval = args.seconds or 60.0, args.interval or 1.5
    b.settle()
    idle = idle_cpu_rate(b) if interval >= 10 else 0.0
    io0, c0, t0, n = b.io(), b.cpu(), time.monotonic(), 0
    while time.monotonic() - t0 < seconds:
        group, since = GROUPS[n % len(GROUPS)], b.reply_count()
        b.push(b.sign_in(group))
        if b.wait_reply(group, since) is None:
            raise SystemExit("a 签到 got no answer within 30 s")
        n += 1
        time.sleep(max(0.0, min(t0 + seconds, t0 + interval * n) - time.monotonic()))
    flowing, cpu = b.io()["write_bytes"] - io0["write_bytes"], b.cpu() - c0
    b.settle()
    io1 = b.io()
    written, wchar = io1["write_bytes"] - io0["write_bytes"], io1["wchar"] - io0["wchar"]
    size = b.data.stat().st_size
    figure("disk: changes", n)
    figure("disk: bytes written per change while they came", flowing / n / 1024, "KiB")
    figure("disk: cpu per change while they came", cpu / n * 1000, "ms",
           f"({(cpu - idle * seconds) / n * 1000:.0f} ms above the idle program's {idle * 1000:.1f} ms/s)" if idle else "")
    figure("disk: bytes written per change, the settle after the last one included", written / n / 1024,
           f"KiB (data file {size / 1048576:.1f} MiB)")
    figure("disk: write() bytes per change (logs and sockets too)", wchar / n / 1024, "KiB")


class JournalRecords:
    """Follows the journal's frames ([u32 length][u32 CRC][kind][body], little
    endian) as they are appended and keeps the largest change record; a
    write-back that cuts the journal starts the reading over."""

    def __init__(self, path):
        self.path, self.offset, self.largest, self.records = path, 0, 0, 0

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self.offset:
                    self.offset = 0
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        pos = 0
        while len(data) - pos >= 9:
            length = int.from_bytes(data[pos:pos + 4], "little")
            if length == 0 or len(data) - pos - 8 < length:
                break
            if data[pos + 8:pos + 9] == b"R":
                self.records += 1
                self.largest = max(self.largest, length)
            pos += 8 + length
        self.offset += pos


def median_reply_ms(b, group, user, text, times=10):
    waits = []
    for _ in range(times):
        before = b.reply_count()
        t0 = time.monotonic()
        b.push(b.message(group, user, text))
        t = b.wait_reply(group, before)
        if t is None:
            raise SystemExit(f"no answer to {text}")
        waits.append((t - t0) * 1000)
        time.sleep(0.1)
    return statistics.median(waits), min(waits), max(waits)


def scenario_speech(b, args):
    rate, seconds = args.rate or 5.0, args.seconds or 60.0
    b.settle(timeout=max(120.0, b.settle_timeout))
    records = JournalRecords(b.journal)
    records.poll()
    records.largest = records.records = 0
    io0, c0, start = b.io(), b.cpu(), time.monotonic()
    samples = []  # (seconds, KiB): 3 s in, then every minute

    def tick():
        elapsed = time.monotonic() - start
        if (not samples and elapsed >= 3) or (samples and elapsed >= 60 * len(samples)):
            samples.append((elapsed, b.rss_kib()))
        records.poll()

    def make(i):
        return b.message(GROUPS[i % len(GROUPS)], CHAT_QQ + (i // len(GROUPS)) % 20, "今天天气不错")

    sent, wall = pace(b, rate, seconds, make, tick)
    io1, c1, end_rss = b.io(), b.cpu(), b.rss_kib()
    records.poll()
    written = io1["write_bytes"] - io0["write_bytes"]
    figure("speech: messages", f"{sent} in {wall:.1f} s (data file {b.data.stat().st_size / 1048576:.1f} MiB)")
    figure("speech: bytes written per message", written / sent / 1024, "KiB")
    figure("speech: cpu per message", (c1 - c0) / sent * 1000, "ms")
    figure("speech: change records / largest", f"{records.records} / {records.largest / 1024:.1f}", "KiB")
    if samples:
        figure("speech: RSS 3 s in / at the end", f"{samples[0][1] / 1024:.1f} / {end_rss / 1024:.1f}", "MiB",
               f"(x{end_rss / samples[0][1]:.2f})")
    if len(samples) > 1:
        figure("speech: RSS each minute (s:MiB)", " ".join(f"{t:.0f}:{k / 1024:.1f}" for t, k in samples))
    for text in ("今日发言", "我的发言", "本年发言"):
        med, lo, hi = median_reply_ms(b, GROUPS[0], CHAT_QQ, text)
        figure(f"speech: {text} reply, median of 10 (min / max)", med, "ms", f"({lo:.1f} / {hi:.1f})")


def scenario_quiet(b, args):
    count, interval = int(args.count or 10), args.interval or 30.0
    b.settle()
    if b.journal.exists() and b.journal.stat().st_size > 0:
        print(f"  (the start's writes had not settled within --settle {b.settle_timeout:.0f} s)")
    idle = idle_cpu_rate(b)
    io0, c0, t0 = b.io(), b.cpu(), time.monotonic()
    for i in range(count):
        time.sleep(max(0.0, t0 + interval * i - time.monotonic()))
        b.push(b.message(GROUPS[i % len(GROUPS)], CHAT_QQ + i % 20, "今天天气不错"))
    time.sleep(max(0.0, t0 + interval * count - time.monotonic()))
    io1, c1 = b.io(), b.cpu()
    figure("quiet: messages", f"{count}, {interval:.0f} s apart (data file {b.data.stat().st_size / 1048576:.1f} MiB)")
    figure("quiet: bytes written per message", (io1["write_bytes"] - io0["write_bytes"]) / count / 1048576, "MiB")
    figure("quiet: cpu per message", (c1 - c0) / count * 1000, "ms",
           f"({(c1 - c0 - idle * interval * count) / count * 1000:.0f} ms above the idle program's "
           f"{idle * 1000:.1f} ms/s)")


def scenario_lone(b, args):
    """One isolated change and the quiet after it: how often the data file
    is written whole, and the bytes written in all; then a clean stop right
    after a change."""
    count, seconds = int(args.count or 25), args.seconds or 720.0
    b.settle(timeout=max(120.0, b.settle_timeout))
    what = "签到" if args.change == "signin" else f"{count} quiet messages"
    file_size = b.data.stat().st_size
    watch = FileReplacements(b.data)
    io0, j0 = b.io(), (b.journal.stat().st_size if b.journal.exists() else 0)

    def change():
        if args.change == "signin":
            group, since = GROUPS[3], b.reply_count()
            b.push(b.sign_in(group))
            if b.wait_reply(group, since) is None:
                raise SystemExit("the 签到 got no answer within 30 s")
        else:
            # One batch of speech counts reaches the journal every 25 messages.
            for i in range(count):
                b.push(b.message(GROUPS[i % len(GROUPS)], CHAT_QQ + i % 20, "今天天气不错"))
                time.sleep(0.2)

    change()
    time.sleep(seconds)
    io1 = b.io()
    writes = watch.stop()
    j1 = b.journal.stat().st_size if b.journal.exists() else 0
    written = io1["write_bytes"] - io0["write_bytes"]
    figure(f"lone: {what}, then {seconds / 60:.0f} quiet min (data file {file_size / 1048576:.2f} MiB)", "")
    figure("lone: whole-file writes (at s)", f"{writes} ({', '.join(f'{t:.1f}' for t in watch.times)})")
    figure("lone: bytes written in all / file size", f"{written / 1048576:.2f} MiB / x{written / file_size:.2f}",
           "", f"(wchar {(io1['wchar'] - io0['wchar']) / 1048576:.2f} MiB)")
    figure("lone: journal before / after", f"{j0} / {j1}", "bytes")
    figure("lone: data file missing (polls)", watch.missing)

    # A clean stop right after a change writes the file once.
    change()
    watch = FileReplacements(b.data)
    b.run.signal(signal.SIGTERM)
    b.run.wait(timeout=120)
    writes = watch.stop()
    lines = b.run.stdout_lines
    figure("lone: clean stop right after the change: whole-file writes", writes,
           "", "(safe-stop line logged)" if any("已安全退出" in ln for ln in lines) else "(no safe-stop line)")
    b.run = start_program(b.program, b.dir, b.fake, TOKEN, config=b.config)
    b.pid = b.run.proc.pid


def my_speech(b, group, qq):
    """The count 我的发言 answers for qq (the question itself is counted first)."""
    before = b.reply_count()
    b.push(b.message(group, qq, "我的发言"))
    if b.wait_reply(group, before) is None:
        raise SystemExit("no answer to 我的发言")
    text = [r[2] for r in b.replies[before:] if r[1] == str(group)][0]
    return int(text.rsplit("：", 1)[-1])


def scenario_kill(b, args):
    count, group, qq = int(args.count or 100), GROUPS[0], CHAT_QQ + 999
    b.settle()
    settled = b.restart(signal.SIGTERM)
    b.settle()
    pace(b, count / 10.0, 10.0, lambda i: b.message(group, qq, "今天天气不错"))
    time.sleep(2.0)
    start = b.restart(signal.SIGKILL)
    shown = my_speech(b, group, qq)
    figure("kill: counted after the restart", f"{shown - 1} of {count}", "", "(我的发言 itself not included)")
    figure("kill: start after the kill / after a clean stop", f"{start:.2f} / {settled:.2f}", "s")


class Enough(Exception):
    pass


def scenario_crash(b, args):
    rate, share = args.rate or 1000.0, args.journal_share or 0.45
    b.settle()
    settled = b.restart(signal.SIGTERM)
    b.settle()
    target = share * b.data.stat().st_size
    longest, sent, t0 = [0], [0], time.monotonic()

    def make(i):
        sent[0] += 1
        return b.message(GROUPS[i % len(GROUPS)], CHAT_QQ + i % 5000, "今天天气不错")

    def tick():
        size = b.journal.stat().st_size if b.journal.exists() else 0
        longest[0] = max(longest[0], size)
        if size >= target:
            raise Enough

    try:
        pace(b, rate, CAP, make, tick)
        raise SystemExit(f"the journal stayed below {target / 1048576:.1f} MiB (longest {longest[0] / 1048576:.1f})")
    except Enough:
        pass
    journal = b.journal.stat().st_size
    start = b.restart(signal.SIGKILL)
    figure("crash: journal at the kill", journal / 1048576, "MiB",
           f"({journal / b.data.stat().st_size:.2f} of the data file; {sent[0]} messages in {time.monotonic() - t0:.0f} s)")
    figure("crash: start after the kill / after a clean stop", f"{start:.2f} / {settled:.2f}", "s",
           f"(x{start / settled:.2f})")


SCENARIOS = {"message": scenario_message, "signin": scenario_signin, "rush": scenario_rush,
             "steady": scenario_steady, "memory": scenario_memory, "disk": scenario_disk,
             "speech": scenario_speech, "quiet": scenario_quiet, "kill": scenario_kill, "crash": scenario_crash,
             "lone": scenario_lone}


def main():
    ap = argparse.ArgumentParser(description="Load figures of the real program against the fake framework.",
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("--binary", required=True, help="the program to run")
    ap.add_argument("--rows", type=int, default=0, help="old check-in rows in the data file (0: a fresh file)")
    ap.add_argument("--scenario", required=True, choices=[*SCENARIOS, "all"])
    ap.add_argument("--speech", type=int, default=0, help="speech counts in the data file (0: none)")
    ap.add_argument("--rate", type=float, help="events per second (steady 500, memory 40, speech 5)")
    ap.add_argument("--seconds", type=float,
                    help="length of steady (60), memory (120), disk (60), speech (60) and the quiet of lone (720)")
    ap.add_argument("--interval", type=float, help="seconds between changes (disk 1.5, quiet 30)")
    ap.add_argument("--count", type=int, help="messages (quiet 10, kill 100, lone 25)")
    ap.add_argument("--change", choices=["messages", "signin"], default="messages",
                    help="lone: the isolated change (--count quiet messages, or one 签到)")
    ap.add_argument("--journal-share", type=float, help="crash: journal size at the kill over the data file's (0.45)")
    ap.add_argument("--settle", type=float, default=60.0, help="longest wait for writes to settle (60 s)")
    ap.add_argument("--restart", action="store_true", help="stop cleanly and start again before the scenario")
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    args = ap.parse_args()

    for name in SCENARIOS if args.scenario == "all" else [args.scenario]:
        bench = Bench(args.binary, args.rows, args.keep, args.speech, args.settle)
        try:
            size, now = bench.size / 1048576, bench.data.stat().st_size / 1048576
            print(f"{name}: rows={args.rows} speech={args.speech} data file {size:.1f} MiB ({now:.1f} MiB once started), "
                  f"started in {bench.startup:.2f} s", flush=True)
            if args.restart:
                took = bench.restart(signal.SIGTERM)
                print(f"  (stopped and started again in {took:.2f} s)", flush=True)
            SCENARIOS[name](bench, args)
        finally:
            bench.close()


if __name__ == "__main__":
    main()
