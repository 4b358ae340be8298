"""A flood against the console, run as a process of its own so that it does
not share an interpreter with the calls it competes with:

    console_flood.py PORT MODE COUNT

  logins-once  COUNT wrong logins at once, each from an address of its own
  logins       COUNT guessers, each from an address of its own, sending a
               wrong login half a second after the answer to the last
  drip         COUNT connections from 127.0.0.1, each sending a login body a
               byte at a time; one that the server closes is opened again
  silent       COUNT connections from 127.0.0.1 that send nothing, each
               replaced by a new one every 2.5 s
  keepalive    COUNT kept-alive connections from 127.0.0.1 to 127.0.0.8 (as
               many from each), each asking /api/health every 2 s without
               credentials; one that the server closes is opened again
  wide-silent  COUNT connections from 100 addresses (127.0.3.1 to
               127.0.3.100) that send nothing; one that the server closes is
               opened again
  half-sent    COUNT connections from 100 addresses, each sending half of a
               request's headers and opened anew just before the 5 s the
               server gives them; one that the server closes is opened again
  readers      COUNT kept-alive connections from 127.0.0.1, each asking
               /api/health again as soon as it has read the answer; one that
               the server closes is opened again

Only loopback addresses: guessers use 127.0.1.1 and up. Prints "ready" once
the flood is under way, keeps it up until its standard input closes (or
MAX_SECONDS pass), then prints one JSON line: how the server answered.

Imported, it gives the tests the operator's side: the three calls of the
operator (operator_calls), an operator whose client pauses between its steps
the whole time (PausingOperator), and the bound they must be answered within
(OperatorBound)."""

import asyncio
import collections
import functools
import http.client
import json
import mmap
import statistics
import subprocess
import sys
import threading
import time

MAX_SECONDS = 120
RENEW_SECONDS = 2.5
POLL_SECONDS = 2.0
KEEPALIVE_ADDRESSES = 8
HEALTH = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def guesser_address(i):
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


def login_request(password):
    body = json.dumps({"username": "admin", "password": password}).encode()
    return (b"POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class Flood:
    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.seen = collections.Counter()
        self.under_way = set()
        self.ready = asyncio.Event()
        self.stop = asyncio.Event()

    def start_one(self, who):
        """Client who has made its first attempt (counted once)."""
        self.under_way.add(who)
        if len(self.under_way) >= self.count:
            self.ready.set()

    async def pause(self, seconds):
        """Waits for seconds, or until the flood stops."""
        try:
            await asyncio.wait_for(self.stop.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    async def open(self, source):
        return await asyncio.open_connection("127.0.0.1", self.port, local_addr=(source, 0))

    async def login(self, source, password, who):
        """One wrong login; counts the status of the answer, or "closed"."""
        writer = None
        try:
            reader, writer = await self.open(source)
            writer.write(login_request(password))
            await writer.drain()
            self.start_one(who)
            head = await reader.readline()
            await reader.read()
            self.seen[head.split(b" ")[1].decode() if head.startswith(b"HTTP/1.1 ") else "closed"] += 1
        except OSError:
            self.start_one(who)
            self.seen["closed"] += 1
        finally:
            if writer:
                writer.close()

    async def guesser(self, i, once):
        n = 0
        while not self.stop.is_set():
            await self.login(guesser_address(i), f"guess-{i}-{n}", i)
            n += 1
            if once:
                return
            await asyncio.sleep(0.5)

    async def reconnecting(self, i, source, use):
        """Client i from source: use(reader, writer) on a connection, and a
        new connection each time the server ends one."""
        while not self.stop.is_set():
            writer = None
            try:
                reader, writer = await self.open(source)
                await use(reader, writer)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
            finally:
                if writer:
                    writer.close()
            self.start_one(i)
            if not self.stop.is_set():
                self.seen["reopened"] += 1
                await asyncio.sleep(0.05)

    async def dripper(self, i):
        async def drip(reader, writer):
            writer.write(b"POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\nContent-Length: 8000\r\n\r\n{")
            await writer.drain()
            self.start_one(i)
            while not self.stop.is_set():
                try:
                    if await asyncio.wait_for(reader.read(4096), 0.25) == b"":
                        return
                except asyncio.TimeoutError:
                    writer.write(b" ")
                    await writer.drain()

        await self.reconnecting(i, "127.0.0.1", drip)

    async def silent(self, i):
        await asyncio.sleep(i * RENEW_SECONDS / self.count)
        while not self.stop.is_set():
            writer = None
            try:
                _, writer = await self.open("127.0.0.1")
                self.seen["opened"] += 1
            except OSError:
                self.seen["refused"] += 1
            self.start_one(i)
            await self.pause(RENEW_SECONDS)
            if writer:
                writer.close()

    async def health(self, reader, writer):
        """One /api/health on a kept-alive connection: its status, and
        whether the server keeps the connection."""
        writer.write(HEALTH)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        lines = head.decode("latin-1").split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
        await reader.readexactly(int(fields.get("content-length", "0")))
        return lines[0].split(" ")[1], fields.get("connection", "").lower() != "close"

    async def keepalive(self, i):
        async def poll(reader, writer):
            kept = True
            while kept and not self.stop.is_set():
                status, kept = await self.health(reader, writer)
                self.seen[status] += 1
                self.start_one(i)
                await self.pause(POLL_SECONDS)

        await asyncio.sleep(i * POLL_SECONDS / self.count)
        await self.reconnecting(i, f"127.0.0.{1 + i % KEEPALIVE_ADDRESSES}", poll)

    def wide_address(self, i):
        return f"127.0.3.{1 + i % WIDE_ADDRESSES}"

    async def wide_silent(self, i):
        async def wait_for_close(reader, writer):
            await reader.read()

        await asyncio.sleep(i * 0.5 / self.count)
        # Under way once it has tried: the listen queue may hold it back.
        self.start_one(i)
        await self.reconnecting(i, self.wide_address(i), wait_for_close)

    async def half_sent(self, i):
        async def hold_half(reader, writer):
            writer.write(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ")
            await writer.drain()
            # Gone before the server's 5 s for the headers, or closed by it.
            try:
                await asyncio.wait_for(reader.read(), HALF_SENT_RENEW)
            except asyncio.TimeoutError:
                pass

        await asyncio.sleep(i * HALF_SENT_RENEW / self.count)
        self.start_one(i)
        await self.reconnecting(i, self.wide_address(i), hold_half)

    async def reader(self, i):
        async def ask(reader, writer):
            kept = True
            while kept and not self.stop.is_set():
                status, kept = await self.health(reader, writer)
                self.seen[status] += 1
                self.start_one(i)

        await self.reconnecting(i, "127.0.0.1", ask)


WIDE_ADDRESSES = 100
HALF_SENT_RENEW = 4.8

# The operator's side, for the tests that import this file.

# The bound is measured against the same calls made without the flood in the
# same run (the baseline): it is the test's own figure, raised to
# NORMAL_RATIO times the baseline on a machine slow enough to need it, never
# over NORMAL_CEILING times the figure. It is asserted only against a build
# without sanitizers (latency_asserted): in a sanitizer build under load the
# same calls took 20 to 200 times as long, which measures the CPU left, not
# the program. There every call must still be answered 200 before its
# client's CALL_TIMEOUT: a lockout (calls held, or closed unanswered) fails
# in either build.
NORMAL_RATIO = 100.0
NORMAL_CEILING = 2.0
BASELINE_ROUNDS = 3
CALL_TIMEOUT = 20
# How long the pausing operator's client waits at its step (PausingOperator).
PAUSE_SECONDS = 0.5


@functools.lru_cache(maxsize=None)
def sanitized(binary):
    """True when the binary was built with AddressSanitizer."""
    with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0


def operator_calls(port, token, bearer):
    """The operator's three calls, at once from 127.0.0.1: the login with the
    admin token, a call with the bearer token and one with the admin header
    (managed mode): name -> (status or the error that ended the call,
    seconds)."""
    calls = {
        "login": ("POST", "/api/admin/login", json.dumps({"username": "admin", "password": token}),
                  {"Content-Type": "application/json"}),
        "bearer": ("GET", "/api/admin/profile", None, {"Authorization": "Bearer " + bearer}),
        "admin header": ("GET", "/api/admin/profile", None, {"X-Velmora-Admin-Token": token}),
    }
    results = {}

    def call(name, method, path, body, headers):
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=CALL_TIMEOUT, source_address=("127.0.0.1", 0))
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            r.read()
            c.close()
            got = r.status
        except (OSError, http.client.HTTPException) as e:
            got = type(e).__name__
        results[name] = (got, round(time.monotonic() - started, 3))

    threads = [threading.Thread(target=call, args=(name, *c)) for name, c in calls.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


def pausing_call(port, bearer, step, pause=PAUSE_SECONDS):
    """A bearer call from 127.0.0.1 whose client pauses for pause seconds at
    step: "send", between connecting and sending the request (the request
    has not arrived when the server takes the connection), "read", between
    sending it and reading the answer, or "both". (status or the error that
    ended the call, seconds without the pauses)."""
    started = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=CALL_TIMEOUT, source_address=("127.0.0.1", 0))
    try:
        c.connect()
        if step in ("send", "both"):
            time.sleep(pause)
        c.request("GET", "/api/admin/profile", headers={"Authorization": "Bearer " + bearer})
        if step in ("read", "both"):
            time.sleep(pause)
        r = c.getresponse()
        r.read()
        got = r.status
    except (OSError, http.client.HTTPException) as e:
        got = type(e).__name__
    finally:
        c.close()
    return got, round(time.monotonic() - started - (2 if step == "both" else 1) * pause, 3)


class PausingOperator:
    """For as long as the block lasts, an operator whose clients pause at a
    step of each call (pausing_call): one pausing before it sends, one before
    it reads, one before both, at once, again 0.2 s after all are answered.
    calls holds
    (step, status or error, seconds without the pause) of every call."""

    STEPS = ("send", "read", "both")

    def __init__(self, port, bearer, pause=PAUSE_SECONDS):
        self.port, self.bearer, self.pause = port, bearer, pause
        self.calls = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.done.is_set():
            got = {}

            def one(step):
                got[step] = pausing_call(self.port, self.bearer, step, self.pause)

            threads = [threading.Thread(target=one, args=(step,)) for step in self.STEPS]
            for t in threads:
                t.start()
            for t in threads:
                t.join(CALL_TIMEOUT + 10)
            self.calls.extend((step, *got.get(step, ("unfinished", None))) for step in self.STEPS)
            self.done.wait(0.2)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(2 * CALL_TIMEOUT + 30)
        return False

    def check(self, bound):
        """Every call answered 200 within bound (an OperatorBound, where it
        is asserted): never closed, never held; at least two of each step
        were made."""
        for step in self.STEPS:
            assert sum(1 for s, _, _ in self.calls if s == step) >= 2, ("too few pausing calls", self.calls)
        for step, got, took in self.calls:
            assert got == 200 and bound.met(took), (step, got, took, str(bound), self.calls)


def bearer_of(port, token):
    """The bearer token of a login with the admin token."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=CALL_TIMEOUT)
    c.request("POST", "/api/admin/login", body=json.dumps({"username": "admin", "password": token}),
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = json.loads(r.read())
    c.close()
    assert r.status == 200, data
    return data["data"]["token"]


class Running:
    """A script against the console (its command line) from its "ready"
    line until the block ends, when its standard input closes; seen holds
    the counts of its last line (JSON)."""

    def __init__(self, args, what):
        self.args, self.what = [str(a) for a in args], what
        self.seen = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            raise AssertionError(f"the {self.what} did not start: {line!r}")
        return self

    def __exit__(self, *exc):
        out, _ = self.proc.communicate(input="", timeout=60)  # it ends with its input
        self.seen = json.loads(out.strip().splitlines()[-1])
        return False


class OperatorBound:
    """How soon the operator's calls must be answered under an attack,
    measured first against the same calls without the attack (make it
    before the attack starts): normal_seconds in the normal build on a
    machine that answers them at its usual pace. seconds is worked out in
    either build but asserted only where latency_asserted(binary) (met);
    elsewhere every call must still be answered 200."""

    def __init__(self, binary, port, token, bearer, normal_seconds):
        from conftest import latency_asserted

        self.normal = normal_seconds
        self.asserted = latency_asserted(binary)
        rounds = [operator_calls(port, token, bearer) for _ in range(BASELINE_ROUNDS)]
        for results in rounds:
            for name, (got, _) in results.items():
                assert got == 200, ("without an attack", name, rounds)
        # The slowest call of each round; the median round.
        self.baseline = statistics.median(max(took for _, took in r.values()) for r in rounds)
        self.seconds = min(NORMAL_CEILING * normal_seconds, max(normal_seconds, NORMAL_RATIO * self.baseline))

    def __str__(self):
        if not self.asserted:
            from conftest import LATENCY_NOT_ASSERTED

            return f"{LATENCY_NOT_ASSERTED} ({self.baseline:.3f}s without the attack)"
        return f"bound {self.seconds:.2f}s (normal build; {self.baseline:.3f}s without the attack)"

    def met(self, took):
        """Whether a call that took seconds is within the bound (always,
        where the bound is not asserted)."""
        return not self.asserted or took < self.seconds

    def check(self, rounds):
        """Every call of every round answered 200 within the bound."""
        for results in rounds:
            for name, (got, took) in results.items():
                assert got == 200 and self.met(took), (name, str(self), rounds)


async def main(port, mode, count):
    flood = Flood(port, count)
    loop = asyncio.get_running_loop()

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(flood.stop.set)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.call_later(MAX_SECONDS, flood.stop.set)
    if mode in ("logins-once", "logins"):
        tasks = [flood.guesser(i, mode == "logins-once") for i in range(count)]
    elif mode == "drip":
        tasks = [flood.dripper(i) for i in range(count)]
    elif mode == "silent":
        tasks = [flood.silent(i) for i in range(count)]
    elif mode == "keepalive":
        tasks = [flood.keepalive(i) for i in range(count)]
    elif mode == "wide-silent":
        tasks = [flood.wide_silent(i) for i in range(count)]
    elif mode == "half-sent":
        tasks = [flood.half_sent(i) for i in range(count)]
    elif mode == "readers":
        tasks = [flood.reader(i) for i in range(count)]
    else:
        raise SystemExit(f"unknown mode {mode}")
    running = [asyncio.ensure_future(t) for t in tasks]

    async def announce():
        await flood.ready.wait()
        print("ready", flush=True)

    asyncio.ensure_future(announce())
    await flood.stop.wait()
    await asyncio.wait(running, timeout=10)
    print(json.dumps(dict(flood.seen)), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))
