#!/usr/bin/python3
"""The console under load from one local process (tests/e2e/tools/
console_attack, built by make build), against the real program (its console
only, a fresh one per run). Run by hand; prints one line per figure.

  health   /api/health answered a second by N kept-alive clients that ask
           again as soon as they have their answer: 256 clients, then 4,000,
           then 256 again, for each binary given, side by side (the binaries
           take turns from one round to the next):

    /usr/bin/python3 bench/console_pressure.py health \\
        --binary base=/work/wt-base/build/zever-udizavaver --binary new=build/zever-udizavaver

  churn    silent connections from one process, each opened again at once
           when the server closes it (5,000 kept open), while the operator
           calls every 0.5 s on a new connection, once pausing 0.5 s before
           it sends and before it reads and once without pauses: first as
           fast as the process can, then at each of --rates opens a second
           with the pausing operator alone, to find where its calls start
           being closed:

    /usr/bin/python3 bench/console_pressure.py churn --binary build/zever-udizavaver

  requests every place (4,096) kept alive and asking /api/health every 10-20
           s, and each of --rates new connections a second, each sending a
           request at once, while the two operators of churn call: how many
           new connections the program takes in a second, and how many of
           the operators' calls are answered late (over --late seconds: a
           connect that waited on SYN retries) or not at all:

    /usr/bin/python3 bench/console_pressure.py requests --binary build/zever-udizavaver

  storm    N kept-alive clients asking /api/health as fast as it answers
           (each opened again 50 ms after it is closed), 4,096 and 1,024
           by default, while the two operators of churn call:

    /usr/bin/python3 bench/console_pressure.py storm --binary build/zever-udizavaver
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from console_attackers import SteadyOperator, cpu_seconds  # noqa: E402
from console_flood import bearer_of  # noqa: E402
from console_program import console_program  # noqa: E402

CHURN_OPEN = 5000


def started(binary):
    """The program at binary with its console, in a directory of its own:
    (its run, the admin token)."""
    return console_program(binary, "zv-console-pressure-")


def attack(tool, port, *modes, reopen_ms=None):
    """console_attack's modes, started: its process, once it says "ready"."""
    args = [tool] + (["--reopen-ms", str(reopen_ms)] if reopen_ms is not None else []) + [str(port)]
    proc = subprocess.Popen(args + [str(m) for m in modes], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        proc.kill()
        raise SystemExit(f"console_attack did not start: {line!r}")
    return proc


def counts(proc, ends_itself=False):
    """The counts console_attack prints at its end: once its input closes,
    or when it ends by itself."""
    if not ends_itself:
        proc.stdin.close()
    out = proc.stdout.read()
    proc.stdin.close()
    proc.wait()
    return json.loads(out.strip().splitlines()[-1])


def health(args):
    steps = [256, 4000, 256]
    figures = {name: {i: [] for i in range(len(steps))} for name, _ in args.binary}
    for r in range(args.rounds):
        order = args.binary if r % 2 == 0 else list(reversed(args.binary))
        for name, binary in order:
            with started(binary) as (run, _):
                for i, clients in enumerate(steps):
                    cpu = cpu_seconds(run.proc.pid)
                    proc = attack(args.tool, run.port, "health-load", clients, args.seconds, reopen_ms=0)
                    seen = counts(proc, ends_itself=True)["health-load"]
                    used = cpu_seconds(run.proc.pid) - cpu
                    figures[name][i].append(seen.get("rate", 0))
                    print(f"round {r + 1} {name}: {clients} clients {seen.get('rate', 0):.0f}/s "
                          f"(program CPU {used:.1f} s, load {os.getloadavg()[0]:.1f}); {seen}", flush=True)
    print("requests a second, each round and their median (256 clients, 4,000, 256 after the 4,000):")
    for name, _ in args.binary:
        print(f"  {name}: " + "; ".join(f"{'/'.join(f'{x:.0f}' for x in v)} ({statistics.median(v):.0f})"
                                        for v in figures[name].values()))


def operator_figures(operator, late=None):
    closed = [c for c in operator.calls if c[2] != 200]
    slow = "" if late is None else f", {sum(1 for c in operator.calls if c[3] > late)} over {late:g} s"
    return (f"{len(operator.calls)} calls, {len(closed)} not answered 200 "
            f"{sorted(set(str(c[2]) for c in closed))}{slow}, slowest {operator.slowest():.3f}s")


def churn(args):
    with started(args.binary) as (run, token):
        bearer = bearer_of(run.port, token)
        proc = attack(args.tool, run.port, "churn", CHURN_OPEN, reopen_ms=0)
        with SteadyOperator(run.port, bearer) as pausing, SteadyOperator(run.port, bearer, pause=0) as direct:
            time.sleep(args.seconds)
        seen = counts(proc)["churn"]
        print(f"churn as fast as it can: {seen.get('rate', 0):.0f} opens a second; {seen}")
        print(f"  operator without pauses: {operator_figures(direct)}")
        print(f"  operator pausing 0.5 s:  {operator_figures(pausing)}", flush=True)
        first = None
        for rate in args.rates:
            time.sleep(2)
            proc = attack(args.tool, run.port, "churn", CHURN_OPEN, rate, reopen_ms=0)
            with SteadyOperator(run.port, bearer) as pausing:
                time.sleep(args.seconds)
            seen = counts(proc)["churn"]
            print(f"churn at {rate}/s (made {seen.get('rate', 0):.0f}/s): pausing operator: "
                  f"{operator_figures(pausing)}", flush=True)
            if first is None and any(c[2] != 200 for c in pausing.calls):
                first = rate
        print(f"the pausing operator's calls are first closed at {first or 'none of'} opens a second "
              f"(rates tried: {', '.join(map(str, args.rates))})")


def requests(args):
    with started(args.binary) as (run, token):
        bearer = bearer_of(run.port, token)
        for rate in args.rates:
            time.sleep(2)
            cpu = cpu_seconds(run.proc.pid)
            proc = attack(args.tool, run.port, "idle-keepers", 4096, "new-requests", rate)
            with SteadyOperator(run.port, bearer) as pausing, SteadyOperator(run.port, bearer, pause=0) as direct:
                time.sleep(args.seconds)
            seen = counts(proc)
            used = cpu_seconds(run.proc.pid) - cpu
            new = seen["new-requests"]
            print(f"{rate} new connections a second asked: {new.get('rate', 0):.0f} opened a second, "
                  f"{new.get('200', 0) / seen['seconds']:.0f} answered a second (program CPU {used:.1f} s, "
                  f"load {os.getloadavg()[0]:.1f}); {new}")
            print(f"  operator without pauses: {operator_figures(direct, args.late)}")
            print(f"  operator pausing 0.5 s:  {operator_figures(pausing, args.late)}", flush=True)


def storm(args):
    with started(args.binary) as (run, token):
        bearer = bearer_of(run.port, token)
        for clients in args.clients:
            time.sleep(2)
            proc = attack(args.tool, run.port, "health-load", clients, args.seconds)
            with SteadyOperator(run.port, bearer) as pausing, SteadyOperator(run.port, bearer, pause=0) as direct:
                time.sleep(args.seconds)
            seen = counts(proc, ends_itself=True)["health-load"]
            print(f"{clients} clients, {seen.get('rate', 0):.0f} answers a second; {seen}")
            print(f"  operator without pauses: {operator_figures(direct)}")
            print(f"  operator pausing 0.5 s:  {operator_figures(pausing)}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    h = sub.add_parser("health")
    h.add_argument("--binary", action="append", required=True, type=lambda s: tuple(s.split("=", 1)),
                   help="NAME=PATH, once per binary")
    h.add_argument("--seconds", type=float, default=10.0)
    h.add_argument("--rounds", type=int, default=2)
    c = sub.add_parser("churn")
    c.add_argument("--binary", required=True)
    c.add_argument("--seconds", type=float, default=15.0)
    c.add_argument("--rates", type=lambda s: [int(x) for x in s.split(",")],
                   default=[2000, 4000, 6000, 8000, 10000, 12000, 16000])
    rq = sub.add_parser("requests")
    rq.add_argument("--binary", required=True)
    rq.add_argument("--seconds", type=float, default=15.0)
    rq.add_argument("--late", type=float, default=3.0)
    rq.add_argument("--rates", type=lambda s: [int(x) for x in s.split(",")], default=[1000, 2000, 3000, 4000, 6000])
    st = sub.add_parser("storm")
    st.add_argument("--binary", required=True)
    st.add_argument("--seconds", type=float, default=10.0)
    st.add_argument("--clients", type=lambda s: [int(x) for x in s.split(",")], default=[4096, 1024])
    for p in (h, c, rq, st):
        p.add_argument("--tool", default=str(ROOT / "build" / "console_attack"))
    args = ap.parse_args()
    # The program takes half its open-file limit for places (4,096 at most).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2 * 4096 + 1024:
        print(f"note: the hard open-file limit {hard} gives the program fewer than 4,096 places")
    print(f"machine load at the start: {os.getloadavg()}")
    {"health": health, "churn": churn, "requests": requests, "storm": storm}[args.what](args)


if __name__ == "__main__":
    main()
