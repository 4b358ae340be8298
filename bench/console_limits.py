#!/usr/bin/python3
"""What one local process can still do to the console's operator: a flood of
tests/e2e/console_flood.py against the real program (its console only), and
meanwhile the operator's three calls (login, bearer, admin header) every
second, and an operator whose clients pause half a second before they send and
before they read. Run by hand; prints one line per figure.

  /usr/bin/python3 bench/console_limits.py --binary build/zever-udizavaver --mode wide-silent --count 800

The figures of the README's known limits come from:
  --mode wide-silent --count 800   800 silent connections from 100 addresses
  --mode half-sent --count 600     600 half-sent requests renewed just before 5 s
  --mode readers --count 64        64 steady readers from the operator's own address
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent / "tests" / "e2e"
sys.path.insert(0, str(HERE))
from console_flood import PausingOperator, Running, bearer_of, operator_calls  # noqa: E402
from console_program import console_program  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=20.0)
    args = ap.parse_args()
    with console_program(args.binary, "zv-console-limits-") as (run, token):
        bearer = bearer_of(run.port, token)
        rounds = []
        with Running([sys.executable, HERE / "console_flood.py", run.port, args.mode, args.count], "flood") as flood, \
                PausingOperator(run.port, bearer) as pausing:
            started = time.monotonic()
            while time.monotonic() < started + args.seconds:
                rounds.append(operator_calls(run.port, token, bearer))
                # Each round logs in once more; the console keeps 32 sessions.
                time.sleep(1.0)
        calls = [c for r in rounds for c in r.values()]
        took = [t for _, t in calls]
        failed = [c for c in calls if c[0] != 200]
        print(f"mode {args.mode} count {args.count}: flood {flood.seen}")
        print(f"operator calls: {len(calls)}, slowest {max(took):.2f}s, median {statistics.median(took):.3f}s, "
              f"not answered 200: {len(failed)} {failed[:6]}")
        for step in PausingOperator.STEPS:
            mine = [c for c in pausing.calls if c[0] == step]
            answered = [t for _, got, t in mine if got == 200]
            print(f"pausing before {step}: {len(mine)} calls, {len(mine) - len(answered)} not answered 200 "
                  f"{[got for _, got, _ in mine if got != 200][:6]}, slowest {max(answered, default=0):.2f}s")


if __name__ == "__main__":
    main()
