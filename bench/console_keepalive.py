#!/usr/bin/python3
"""Kept-alive clients of the console (its console only, a fresh program per
binary): N clients, each on a connection it keeps, asking again as soon as
it has read its whole answer (by Content-Length), for

  page       GET / (the console page)
  clip       GET /api/public/hourly-voice/08.mp3
  pipelined  eight GET /api/health sent in one write, timed until all
             eight answers are read
  probe      GET /api/health (not run by default; the reference)

at 1, 16 and 256 clients: the requests answered a second and the median
time from a write to its last answer's last byte. The program runs pinned
to one core (every thread of it, as taskset -a) and this process, the
clients, to another, so that neither measures the other:

    /usr/bin/python3 bench/console_keepalive.py \\
        --binary old=/tmp/ref/zever-udizavaver --binary new=build/zever-udizavaver

The clients are one thread of Python (epoll): its CPU share is printed
with each figure, and a share near 100 % means the clients, not the
program, set that pace. A connection the server ends (after its 100th
request) is opened again at once; a batch it cut short is not counted.
"""

import argparse
import contextlib
import os
import resource
import select
import socket
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from console_attackers import cpu_seconds  # noqa: E402
from console_program import console_program  # noqa: E402


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


KINDS = {
    # name: (the bytes of one write, the answers it asks for)
    "page": (get("/"), 1),
    "clip": (get("/api/public/hourly-voice/08.mp3"), 1),
    "pipelined": (get("/api/health") * 8, 8),
    "probe": (get("/api/health"), 1),
}


def pin(pid, core):
    """Every thread of pid on core, as taskset -a, but one that ends while
    they are walked is passed over rather than an error; walked again until
    every thread there is found on core (one started meanwhile by a thread
    not yet moved has the old cores)."""
    while True:
        moved = False
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                if os.sched_getaffinity(int(tid)) != {core}:
                    os.sched_setaffinity(int(tid), {core})
                    moved = True
            except ProcessLookupError:
                pass  # ended meanwhile
        if not moved:
            return


@contextlib.contextmanager
def started(binary, core):
    """The program at binary with its console, in a directory of its own,
    every thread of it on core: its run."""
    with console_program(binary, "zv-console-keepalive-") as (run, _):
        pin(run.proc.pid, core)
        yield run


class Client:
    """One kept-alive connection asking data again and again."""

    def __init__(self, port, data, answers):
        self.port, self.data, self.answers = port, data, answers
        self.sock = None
        self.open()

    def open(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        self.sock.setblocking(False)
        self.buf = b""
        self.got = 0
        self.closing = False

    def send(self):
        self.buf, self.got = b"", 0
        self.sent_at = time.perf_counter()
        self.sock.sendall(self.data)  # a few hundred bytes: the send buffer takes them

    def take(self, chunk):
        """Reads what came: "done" once every answer is whole, "again" when
        the batch was cut short by the server's end, None while more is due."""
        self.buf += chunk
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return None
            head = self.buf[:end].lower()
            at = head.find(b"\r\ncontent-length:")
            length = 0
            if at >= 0:
                eol = head.find(b"\r\n", at + 2)
                length = int(head[at + 17:eol if eol >= 0 else end])
            if len(self.buf) < end + 4 + length:
                return None
            self.buf = self.buf[end + 4 + length:]
            self.got += 1
            if b"\r\nconnection: close" in head:
                self.closing = True
            if self.got == self.answers:
                return "done"
            if self.closing:
                return "again"


def step(port, kind, clients, seconds, warm_up):
    """clients kept-alive clients asking kind for warm_up + seconds: (requests
    answered a second, median seconds of a batch, the clients' CPU share)."""
    data, answers = KINDS[kind]
    ep = select.epoll()
    conns = {}
    for _ in range(clients):
        c = Client(port, data, answers)
        conns[c.sock.fileno()] = c
        ep.register(c.sock.fileno(), select.EPOLLIN)
        c.send()
    began = time.perf_counter()
    start, stop = began + warm_up, began + warm_up + seconds
    times, batches = [], 0
    cpu = None
    while True:
        now = time.perf_counter()
        if cpu is None and now >= start:
            cpu = sum(os.times()[:2])
        if now >= stop:
            break
        for fd, _ in ep.poll(0.1):
            c = conns[fd]
            try:
                chunk = c.sock.recv(1 << 18)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            state = c.take(chunk) if chunk else "again"
            if state is None:
                continue
            done_at = time.perf_counter()
            if state == "done" and start <= c.sent_at and done_at <= stop:
                times.append(done_at - c.sent_at)
                batches += 1
            if c.closing or not chunk:
                ep.unregister(fd)
                del conns[fd]
                c.sock.close()
                c.open()
                conns[c.sock.fileno()] = c
                ep.register(c.sock.fileno(), select.EPOLLIN)
            c.send()
    used = sum(os.times()[:2]) - (cpu or 0)
    for c in conns.values():
        c.sock.close()
    ep.close()
    median = statistics.median(times) if times else float("nan")
    return batches * answers / seconds, median, used / seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", action="append", required=True,
                    type=lambda s: tuple(s.split("=", 1)) if "=" in s else (s, s), help="[NAME=]PATH, once per binary")
    ap.add_argument("--kinds", type=lambda s: s.split(","), default=["page", "clip", "pipelined"])
    ap.add_argument("--clients", type=lambda s: [int(x) for x in s.split(",")], default=[1, 16, 256])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--warm-up", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=1, help="the binaries take turns from one round to the next")
    cores = sorted(os.sched_getaffinity(0))
    ap.add_argument("--server-core", type=int, default=cores[-2] if len(cores) > 1 else cores[0])
    ap.add_argument("--client-core", type=int, default=cores[-1])
    args = ap.parse_args()
    for kind in args.kinds:
        if kind not in KINDS:
            ap.error(f"unknown kind {kind}: one of {', '.join(KINDS)}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = max(args.clients) + 256
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    # Before any thread starts: the program's start-up helpers inherit the
    # clients' core, and the program is moved to its own.
    os.sched_setaffinity(0, {args.client_core})
    print(f"program on core {args.server_core}, clients on core {args.client_core}; "
          f"machine load at the start: {os.getloadavg()}", flush=True)

    figures = {}  # (name, kind, clients) -> [(rate, median, client CPU share)]
    for r in range(args.rounds):
        order = args.binary if r % 2 == 0 else list(reversed(args.binary))
        for name, binary in order:
            with started(binary, args.server_core) as run:
                for kind in args.kinds:
                    for clients in args.clients:
                        time.sleep(0.5)
                        cpu = cpu_seconds(run.proc.pid)
                        got = step(run.port, kind, clients, args.seconds, args.warm_up)
                        program_cpu = (cpu_seconds(run.proc.pid) - cpu) / (args.seconds + args.warm_up)
                        figures.setdefault((name, kind, clients), []).append(got)
                        print(f"round {r + 1} {name}: {kind} at {clients} clients: {got[0]:.0f} requests/s, "
                              f"median {got[1] * 1000:.2f} ms (clients' CPU {got[2] * 100:.0f} %, program's "
                              f"{program_cpu * 100:.0f} %, load {os.getloadavg()[0]:.1f})", flush=True)

    names = [name for name, _ in args.binary]
    print("\nrequests a second / median ms of a write's answers (median of the rounds):")
    print(f"{'':10} {'clients':>7}" + "".join(f" {name:>24}" for name in names))
    for kind in args.kinds:
        for clients in args.clients:
            cells = []
            for name in names:
                got = figures[(name, kind, clients)]
                rate = statistics.median(g[0] for g in got)
                median = statistics.median(g[1] for g in got)
                cells.append(f"{rate:>10.0f} /s {median * 1000:>8.2f} ms")
            print(f"{kind:10} {clients:>7}" + "".join(f" {c:>24}" for c in cells))


if __name__ == "__main__":
    main()
