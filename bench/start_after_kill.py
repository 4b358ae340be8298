#!/usr/bin/python3
"""A start after a kill against a start after a clean stop, on the same data.
Builds the year-old data file with e2e_load.py's Bench (--make: the program
that makes it), keeps a copy of the data directory after a clean stop and
one after a kill with the journal at --share (0.45) of the file, then times
starts (to authenticated) of each --binary on fresh copies of both,
alternating, --rounds times; prints each start and the medians. With
--snapdir the copies are kept there and reused by the next run, so two
builds can be timed on the very same files.

  /usr/bin/python3 bench/start_after_kill.py --make build/zever-udizavaver \
      --binary old/zever-udizavaver --binary build/zever-udizavaver --rows 24000
"""

import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import e2e_load  # noqa: E402
from conftest import Program, start_program  # noqa: E402
from fake_framework import FakeFramework, Plan, accounts_and_groups  # noqa: E402


def snapshot(src, dst):
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("*.lock"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--make", required=True, help="binary that makes the snapshots")
    ap.add_argument("--binary", action="append", required=True)
    ap.add_argument("--rows", type=int, default=24000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--share", type=float, default=0.45)
    ap.add_argument("--snapdir")
    args = ap.parse_args()

    snaps = Path(args.snapdir) if args.snapdir else Path(tempfile.mkdtemp(prefix="zv-startbench-"))
    if not (snaps / "killed").exists():
        b = e2e_load.Bench(args.make, args.rows, False)
        try:
            b.settle()
            b.restart(signal.SIGTERM)
            b.settle()
            b.run.signal(signal.SIGTERM)
            b.run.wait(timeout=120)
            snapshot(b.dir, snaps / "settled")
            seen = len(b.fake.connections)
            b.run = start_program(b.program, b.dir, b.fake, e2e_load.TOKEN, config=b.config)
            b.fake.wait_connections(seen + 1)
            b.conn = b.fake.connections[-1]
            b.pid = b.run.proc.pid
            b.settle()
            target = args.share * b.data.stat().st_size

            class Enough(Exception):
                pass

            def tick():
                if b.journal.exists() and b.journal.stat().st_size >= target:
                    raise Enough

            try:
                e2e_load.pace(b, 1000.0, 600, lambda i: b.message(e2e_load.GROUPS[i % 100], e2e_load.CHAT_QQ + i % 5000,
                                                                  "今天天气不错"), tick)
            except Enough:
                pass
            b.run.signal(signal.SIGKILL)
            b.run.wait()
            snapshot(b.dir, snaps / "killed")
            print(f"snapshots in {snaps}: file {b.data.stat().st_size / 1048576:.1f} MiB, journal "
                  f"{b.journal.stat().st_size / 1048576:.1f} MiB", flush=True)
        finally:
            b.close()

    times = {(bin_, kind): [] for bin_ in args.binary for kind in ("settled", "killed")}
    acts = {**accounts_and_groups({str(e2e_load.BOT): [(g, f"群{g}", 200) for g in e2e_load.GROUPS]}),
            "send_group_msg": {"ok": True, "data": {"msg_seq": 1, "msg_random": 2}},
            "get_group_member_list": {"ok": True, "data": [{"user_id": e2e_load.BOT, "role": "admin"}]}}
    for r in range(args.rounds):
        for bin_ in args.binary:
            order = ("settled", "killed") if r % 2 == 0 else ("killed", "settled")
            for kind in order:
                work = Path(tempfile.mkdtemp(prefix="zv-startbench-run-"))
                try:
                    shutil.copytree(snaps / kind, work, dirs_exist_ok=True)
                    os.environ["ZV_BINARY"] = str(Path(bin_).resolve())
                    fake = FakeFramework([Plan(actions=acts)])
                    program = Program(work)
                    t0 = time.monotonic()
                    run = start_program(program, work, fake, e2e_load.TOKEN, config=work / "config.json")
                    took = time.monotonic() - t0
                    times[(bin_, kind)].append(took)
                    run.signal(signal.SIGKILL)
                    run.wait()
                    program.cleanup()
                    fake.stop()
                finally:
                    shutil.rmtree(work, ignore_errors=True)
        print(f"round {r + 1}: " + ", ".join(f"{Path(b_).parent.name}/{k} {v[-1]:.2f}" for (b_, k), v in times.items()),
              flush=True)
    for bin_ in args.binary:
        s, k = statistics.median(times[(bin_, "settled")]), statistics.median(times[(bin_, "killed")])
        print(f"{bin_}: clean start {s:.2f} s, start after the kill {k:.2f} s (x{k / s:.2f}), medians of {args.rounds}")


if __name__ == "__main__":
    main()
