"""Attacks on the console's connections, run as a process of their own so
that their pace does not depend on the interpreter of the calls they
compete with:

    console_attackers.py PORT MODE [RATE]

  slow-readers  256 connections, 32 from each of 127.0.0.1 to 127.0.0.8,
                each with a 1-KiB receive buffer, pipelining four
                GET /app.js and taking 1 KiB every 0.3 s; one that the
                server closes is opened again
  silent        300 connections from 127.0.0.1 that send nothing; one that
                the server closes is opened again
  brief-silent  a new silent connection from 127.0.0.1 every 5 ms, each
                closed by its client after 1 s
  wide-new      RATE new silent connections a second from 127.0.0.2 to
                127.0.0.101 in turn, each kept until the server closes it
                (never opened again)

Only loopback addresses. Prints "ready" once the attack is under way,
keeps it up until its standard input closes (or MAX_SECONDS pass), then
prints one JSON line of counts, with the pace it achieved.

Imported, it gives the tests of the console's attacks (this file's and
tools/console_attack.cpp's) their common side: the program started for them
(attack_console), the operator (SteadyOperator), the program's memory
(Memory) and one attack run with both checked (under_attack)."""

import asyncio
import collections
import errno
import http.client
import json
import os
import resource
import socket
import sys
import threading
import time
from pathlib import Path

MAX_SECONDS = 60
# The attack stops by itself after this many connections at most.
MAX_CONNECTIONS = 150_000
READY_WITHIN = 10.0

SLOW_ADDRESSES = 8
SLOW_PER_ADDRESS = 32
SLOW_TAKE = 1024
SLOW_EVERY = 0.3
SLOW_REQUESTS = b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 4

SILENT_COUNT = 300

BRIEF_EVERY = 0.005
BRIEF_LIFE = 1.0

WIDE_FIRST = 2
WIDE_ADDRESSES = 100

# TCP states of TCP_INFO's first byte.
TCP_ESTABLISHED, TCP_SYN_SENT, TCP_CLOSE_WAIT = 1, 2, 8


def tcp_state(s):
    try:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return 0


class Attack:
    def __init__(self, port):
        self.port = port
        self.seen = collections.Counter()
        self.stop = asyncio.Event()
        self.ready = asyncio.Event()
        self.started = None
        self.stopped = None
        # The worst lateness of the attacker's own schedule, in seconds.
        self.worst_lag = 0.0

    async def pause(self, seconds):
        """Waits for seconds, or until the attack stops."""
        if seconds <= 0:
            return
        try:
            await asyncio.wait_for(self.stop.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    def halt(self):
        if self.stopped is None:
            self.stopped = time.monotonic()
        self.stop.set()

    def seconds(self):
        return (self.stopped or time.monotonic()) - self.started

    def lagged(self, due):
        self.worst_lag = max(self.worst_lag, time.monotonic() - due)

    def nonblocking(self, source, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            # Before the connect, so that the window offered is small from
            # the start.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        s.bind((source, 0))
        return s

    async def connected(self, source, rcvbuf=None):
        """A connected non-blocking socket from source, or None."""
        loop = asyncio.get_running_loop()
        try:
            s = self.nonblocking(source, rcvbuf)
        except OSError as e:
            self.seen["socket " + errno.errorcode.get(e.errno, str(e.errno))] += 1
            return None
        try:
            await asyncio.wait_for(loop.sock_connect(s, ("127.0.0.1", self.port)), 10)
            return s
        except (OSError, asyncio.TimeoutError) as e:
            self.seen["connect " + type(e).__name__] += 1
            s.close()
            return None

    # ------------------------------------------------------------ slow readers

    async def slow_reader(self, i, announce):
        source = f"127.0.0.{1 + i % SLOW_ADDRESSES}"
        first = True
        while not self.stop.is_set():
            s = await self.connected(source, SLOW_TAKE)
            if s is None:
                await self.pause(0.05)
                continue
            try:
                s.send(SLOW_REQUESTS)
            except OSError:
                s.close()
                self.seen["send failed"] += 1
                continue
            self.seen["opened"] += 1
            if first:
                first = False
                announce()
            due = time.monotonic()
            while not self.stop.is_set():
                due += SLOW_EVERY
                await self.pause(due - time.monotonic())
                if self.stop.is_set():
                    break
                self.lagged(due)
                self.seen["reads"] += 1
                try:
                    data = s.recv(SLOW_TAKE)
                except BlockingIOError:
                    self.seen["nothing to read"] += 1
                    continue
                except OSError:
                    self.seen["reset by server"] += 1
                    break
                if not data:
                    self.seen["closed by server"] += 1
                    break
                self.seen["bytes"] += len(data)
            s.close()

    async def slow_readers(self):
        count = SLOW_ADDRESSES * SLOW_PER_ADDRESS
        under_way = set()

        def announce_for(i):
            def announce():
                under_way.add(i)
                if len(under_way) == count:
                    self.ready.set()
            return announce

        tasks = [asyncio.ensure_future(self.slow_reader(i, announce_for(i))) for i in range(count)]
        await self.stop.wait()
        await asyncio.wait(tasks, timeout=10)
        # The pace: reads tried against what 256 readers make in the time.
        self.seen["pace"] = round(self.seen["reads"] / (count * self.seconds() / SLOW_EVERY), 3)

    # ------------------------------------------------------------------ silent

    async def silent_one(self, held):
        loop = asyncio.get_running_loop()
        while not self.stop.is_set():
            s = await self.connected("127.0.0.1")
            if s is None:
                await self.pause(0.05)
                continue
            self.seen["opened"] += 1
            held.add(s)
            if len(held) >= SILENT_COUNT:
                self.ready.set()
            try:
                got = await loop.sock_recv(s, 1)
                self.seen["closed by server" if not got else "answered"] += 1
            except asyncio.CancelledError:
                raise
            except OSError:
                self.seen["reset by server"] += 1
            finally:
                held.discard(s)
                s.close()
            if not self.stop.is_set():
                self.seen["reopened"] += 1

    async def silent(self):
        held = set()
        tasks = [asyncio.ensure_future(self.silent_one(held)) for _ in range(SILENT_COUNT)]
        fewest = None
        await asyncio.wait([asyncio.ensure_future(self.ready.wait())], timeout=READY_WITHIN)
        self.seen["held at ready"] = len(held)
        while not self.stop.is_set():
            fewest = len(held) if fewest is None else min(fewest, len(held))
            await self.pause(0.1)
        self.seen["fewest held"] = fewest or 0
        for t in tasks:
            t.cancel()
        await asyncio.wait(tasks, timeout=10)

    # ------------------------------------------------------------ brief silent

    async def brief_silent(self):
        living = collections.deque()
        n = 0
        began = time.monotonic()
        while not self.stop.is_set() and n < MAX_CONNECTIONS:
            now = time.monotonic()
            while living and living[0][0] <= now:
                _, s = living.popleft()
                self.count_state(s)
                s.close()
            due = began + n * BRIEF_EVERY
            while due <= now and n < MAX_CONNECTIONS:
                self.lagged(due)
                s = self.open_silent("127.0.0.1")
                if s is not None:
                    living.append((due + BRIEF_LIFE, s))
                n += 1
                due = began + n * BRIEF_EVERY
            if n >= 1:
                self.ready.set()
            await self.pause(min(due, living[0][0] if living else due) - time.monotonic())
        for _, s in living:
            self.count_state(s)
            s.close()
        self.seen["rate"] = round(self.seen["opened"] / self.seconds(), 1)

    def open_silent(self, source):
        """A socket from source whose connect is under way, or None."""
        try:
            s = self.nonblocking(source)
        except OSError as e:
            self.seen["socket " + errno.errorcode.get(e.errno, str(e.errno))] += 1
            return None
        code = s.connect_ex(("127.0.0.1", self.port))
        if code not in (0, errno.EINPROGRESS):
            self.seen["connect " + errno.errorcode.get(code, str(code))] += 1
            s.close()
            return None
        self.seen["opened"] += 1
        return s

    def count_state(self, s):
        """How a brief connection stood when its client closed it."""
        state = tcp_state(s)
        self.seen[{TCP_ESTABLISHED: "open at close", TCP_SYN_SENT: "still connecting at close",
                   TCP_CLOSE_WAIT: "closed by server"}.get(state, f"state {state} at close")] += 1

    # ---------------------------------------------------------------- wide new

    async def wide_new(self, rate):
        loop = asyncio.get_running_loop()
        held = {}

        def ended(fd):
            s = held.pop(fd, None)
            if s is None:
                return
            loop.remove_reader(fd)
            try:
                self.seen["answered" if s.recv(1) else "closed by server"] += 1
            except BlockingIOError:
                held[fd] = s  # woken for nothing
                loop.add_reader(fd, ended, fd)
                return
            except OSError as e:
                self.seen["ended " + errno.errorcode.get(e.errno, str(e.errno))] += 1
            s.close()

        n = 0
        began = time.monotonic()
        peak = 0
        while not self.stop.is_set() and n < MAX_CONNECTIONS:
            now = time.monotonic()
            due = began + n / rate
            while due <= now and n < MAX_CONNECTIONS:
                self.lagged(due)
                s = self.open_silent(f"127.0.0.{WIDE_FIRST + n % WIDE_ADDRESSES}")
                if s is not None:
                    held[s.fileno()] = s
                    loop.add_reader(s.fileno(), ended, s.fileno())
                n += 1
                due = began + n / rate
            peak = max(peak, len(held))
            self.ready.set()
            await self.pause(due - time.monotonic())
        self.seen["peak held"] = peak
        self.seen["held at end"] = len(held)
        for fd, s in held.items():
            # Connecting still: the server's listen queue was full.
            state = tcp_state(s)
            self.seen["connecting at end" if state == TCP_SYN_SENT else "connected at end"] += 1
            loop.remove_reader(fd)
            s.close()
        self.seen["rate"] = round(self.seen["opened"] / self.seconds(), 1)


async def attack_main(port, mode, rate):
    attack = Attack(port)
    loop = asyncio.get_running_loop()

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(attack.halt)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.call_later(MAX_SECONDS, attack.halt)
    attack.started = time.monotonic()
    run = {"slow-readers": attack.slow_readers, "silent": attack.silent, "brief-silent": attack.brief_silent,
           "wide-new": lambda: attack.wide_new(rate)}[mode]
    running = asyncio.ensure_future(run())
    # "ready" once under way, or after READY_WITHIN all the same: the counts
    # at the end say how far it got.
    await asyncio.wait([asyncio.ensure_future(attack.ready.wait()), running], timeout=READY_WITHIN,
                       return_when=asyncio.FIRST_COMPLETED)
    print("ready", flush=True)
    await attack.stop.wait()
    await asyncio.wait([running], timeout=30)
    attack.seen["seconds"] = round(attack.seconds(), 2)
    attack.seen["worst lag"] = round(attack.worst_lag, 3)
    print(json.dumps(dict(attack.seen)), flush=True)


if __name__ == "__main__":
    # The wide attack holds thousands of sockets at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(attack_main(int(sys.argv[1]), sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0.0))
    sys.exit(0)

# ------------------------------------------------------ the operator's side

# The operator's client waits this long between connecting and sending, and
# again between sending and reading.
PAUSE_SECONDS = 0.5
CALL_EVERY = 0.5
CALL_TIMEOUT = 20


def rss_mb(pid):
    """The program's resident memory in MB (VmRSS)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def cpu_seconds(pid):
    """The CPU time the program has used so far (user and system)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def paused_call(port, path, headers, pause=PAUSE_SECONDS):
    """One GET from 127.0.0.1 on a connection of its own, pausing after the
    connect and after sending: (status or the error that ended it, seconds
    without the pauses)."""
    started = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=CALL_TIMEOUT, source_address=("127.0.0.1", 0))
    try:
        c.connect()
        time.sleep(pause)
        c.request("GET", path, headers=headers)
        time.sleep(pause)
        r = c.getresponse()
        r.read()
        got = r.status
    except (OSError, http.client.HTTPException) as e:
        got = type(e).__name__
    finally:
        c.close()
    return got, round(time.monotonic() - started - 2 * pause, 3)


class SteadyOperator:
    """For as long as the block lasts, the operator starts a call every
    CALL_EVERY seconds, /api/health and /api/admin/dashboard (with its
    bearer token) in turn, or the given (path, headers) in turn, each on a
    new connection whose client pauses for pause seconds before it sends
    and before it reads (paused_call), whether or not the calls before are
    answered. calls holds (started at, path, status or error, seconds
    without the pauses)."""

    def __init__(self, port, bearer, pause=PAUSE_SECONDS, paths=None):
        self.port = port
        self.pause = pause
        self.paths = paths or [("/api/health", {}),
                               ("/api/admin/dashboard", {"Authorization": "Bearer " + bearer})]
        self.calls = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = []
        self.pacer = threading.Thread(target=self.run)

    def call(self, at, path, headers):
        got, took = paused_call(self.port, path, headers, self.pause)
        with self.lock:
            self.calls.append((round(at - self.began, 2), path, got, took))

    def run(self):
        n = 0
        while True:
            due = self.began + n * CALL_EVERY
            if self.done.wait(max(0.0, due - time.monotonic())):
                return
            path, headers = self.paths[n % len(self.paths)]
            t = threading.Thread(target=self.call, args=(time.monotonic(), path, headers))
            t.start()
            self.threads.append(t)
            n += 1

    def __enter__(self):
        self.began = time.monotonic()
        self.pacer.start()
        return self

    def stop(self):
        """Starts no further call (the calls under way go on)."""
        if not self.done.is_set():
            self.done.set()
            self.pacer.join()
            self.lasted = time.monotonic() - self.began

    def __exit__(self, *exc):
        self.stop()
        for t in self.threads:
            t.join(CALL_TIMEOUT + 2 * PAUSE_SECONDS + 10)
        return False

    def slowest(self):
        return max((took for _, _, _, took in self.calls), default=0.0)

    def check(self, bound):
        """Every call answered 200 within bound (an OperatorBound, where it
        is asserted), none closed or held, and the calls were made at their
        pace."""
        made = len(self.calls)
        assert made >= 0.9 * self.lasted / CALL_EVERY, ("the operator fell behind its pace", made, self.lasted)
        failed = [c for c in self.calls if c[2] != 200 or not bound.met(c[3])]
        who = f"operator pausing {self.pause}s"
        assert not failed, (f"{len(failed)} of {made} calls of the {who} not answered 200 ({bound})", failed)


# ------------------------------------------------- one attack, checked

# The program's resident memory during an attack, over its value when the
# attack starts.
GROWTH_MB = 100
AFTER_SECONDS = 15.0
# The sanitizer build's allocator also holds freed blocks in its quarantine
# (16 MB here) before it reuses them.
QUARANTINE_MB = 16


def attack_console(program, workdir):
    """The program with its console, started for the attacks."""
    from conftest import Restartable, binary_path
    from console_flood import sanitized

    env = {}
    if sanitized(binary_path()):
        # AddressSanitizer keeps freed memory in quarantine (256 MB) and, in
        # the suites, never hands memory back: here it keeps little and hands
        # back what is freed, so that the figures are the program's own.
        env["ASAN_OPTIONS"] = (program.env["ASAN_OPTIONS"] + f":quarantine_size_mb={QUARANTINE_MB}"
                               ":allocator_release_to_os_interval_ms=200")
    return Restartable(program, workdir, env=env).start()


class Memory:
    """The program's resident memory from the block's start: at the start,
    the peak while it lasts (sampled every 0.1 s); afterwards (settle) what
    it comes back to. The allocator keeps some of what an attack's
    connections used (freed blocks of its arenas that are not at their top
    are not handed back), so after_mb allows more than nothing, but far less
    than the attack may take."""

    def __init__(self, pid, after_mb):
        from conftest import binary_path
        from console_flood import sanitized

        self.pid = pid
        self.after_mb = after_mb + (QUARANTINE_MB if sanitized(binary_path()) else 0)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    def sample(self):
        while not self.done.wait(0.1):
            self.peak = max(self.peak, rss_mb(self.pid))

    def __enter__(self):
        self.start = self.peak = rss_mb(self.pid)
        self.cpu = cpu_seconds(self.pid)
        self.began = time.monotonic()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.cpu = cpu_seconds(self.pid) - self.cpu
        self.lasted = time.monotonic() - self.began
        return False

    def settle(self):
        """The memory once it is back within after_mb of the start, or after
        AFTER_SECONDS, whichever comes first."""
        waited = time.monotonic()
        while (after := rss_mb(self.pid)) >= self.start + self.after_mb and time.monotonic() - waited < AFTER_SECONDS:
            time.sleep(0.2)
        self.after = after
        return after

    def __str__(self):
        return (f"RSS {self.start:.0f} MB at the start, peak {self.peak:.0f} MB, after {self.after:.0f} MB; "
                f"program CPU {self.cpu:.1f} s in {self.lasted:.1f} s")

    def check(self):
        assert self.peak < self.start + GROWTH_MB, str(self)
        assert self.after < self.start + self.after_mb, str(self)


def start_all(stack, attacks):
    """Enters every attack (a Running) at once, each waited for on a thread
    of its own until it is under way, and leaves each to stack; an attack
    that did not start fails the test once the others are in stack."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(len(attacks)) as pool:
        entered = [pool.submit(attack.__enter__) for attack in attacks]
    failed = None
    for attack, future in zip(attacks, entered):
        if future.exception() is None:
            stack.push(attack.__exit__)
        else:
            failed = failed or future.exception()
    if failed:
        raise failed
    return attacks


def under_attack(console, args, seconds, after_mb, answered_within, unpaused=False, paths=None, during=None,
                 pausing=True, settle=0.0):
    """The attack of the command line args (or of each command line of a
    list of them, all at once) for seconds with the operator working
    (pausing, unless pausing is false; with unpaused also one that does not
    pause, at the same time; paths, when given, are its calls): every call
    is checked against the bound (an OperatorBound of answered_within), the
    memory against its bounds (after_mb once settled). during(started) runs
    meanwhile on a thread of its own and is waited for. Returns the
    attack's counts (a list of them, one per command line, for a list) and
    the bound."""
    from contextlib import ExitStack

    from conftest import binary_path
    from console_flood import OperatorBound, Running, bearer_of

    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    bound = OperatorBound(binary_path(), port, token, bearer, answered_within)
    calls = paths(bearer) if paths else None
    operators = [SteadyOperator(port, bearer, paths=calls)] if pausing else []
    if unpaused:
        operators.append(SteadyOperator(port, bearer, pause=0, paths=calls))
    several = bool(args) and isinstance(args[0], (list, tuple))
    commands = args if several else [args]
    extra = None
    with Memory(console.run.proc.pid, after_mb) as memory:
        with ExitStack() as stack:
            attacks = start_all(stack, [Running(command, "attack") for command in commands])
            # An attack whose opening burst the build cannot take at once
            # is held that long (or until settle(), when it is a wait of its
            # own, returns) before the operator starts.
            settle() if callable(settle) else time.sleep(settle)
            for operator in operators:
                stack.enter_context(operator)
            began = operators[0].began
            if during:
                extra = threading.Thread(target=during, args=(began,))
                extra.start()
            time.sleep(max(0.0, began + seconds - time.monotonic()))
            # All at once: one operator must not go on calling while the
            # calls of another are waited for.
            for operator in operators:
                operator.stop()
            if extra:
                extra.join(60)
    memory.settle()
    print(bound, memory)
    for command, attack in zip(commands, attacks):
        print(" ".join(str(a) for a in command[1:]), "attack:", attack.seen)
    for operator in operators:
        print(f"operator pausing {operator.pause}s: {len(operator.calls)} calls, slowest {operator.slowest()}s;",
              operator.calls)
    failed = []
    for operator in operators:
        try:
            operator.check(bound)
        except AssertionError as e:
            failed.append(e.args[0] if e.args else str(e))
    assert not failed, failed
    memory.check()
    return ([a.seen for a in attacks] if several else attacks[0].seen), bound
