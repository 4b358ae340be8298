"""A local process without any token tries to lock the operator out of the
console: connections that pipeline requests and never read the replies,
requests sent in pieces that follow each other without a pause, and bursts
of silent connections from the operator's own address. The operator's login,
a call with the bearer token and one with the admin header are answered all
the same, and soon, and so are calls whose client pauses half a second before
it sends its request or before it reads the answer: none is closed.

The attacks run in a process of their own (this file, run as a script), so
that they do not share an interpreter with the calls they compete with:

    test_console_attacks.py PORT MODE

  unread   40 connections from 127.0.0.1 and 32 from each of 127.0.0.2 to
           127.0.0.8, each sending 99 pipelined GET /app.js and reading
           nothing; one that the server closes is opened again
  chains   32 connections from each of 127.0.0.1 to 127.0.0.8, each sending
           requests in 6 pieces 0.4 s apart, the next request's first byte
           riding on the last piece (the replies are read and counted)
  burst    every 1.5 s, 40 new silent connections from 127.0.0.1 within
           0.4 s, kept until the next burst
  renew    48 silent connections from 127.0.0.1, each replaced every 0.2 to
           0.4 s

Prints "ready" once under way, keeps it up until its standard input closes,
then prints one JSON line of counts."""

import asyncio
import collections
import json
import random
import socket
import sys
import threading
import time
from pathlib import Path

MAX_SECONDS = 120

# ---------------------------------------------------------------- the attacks


class Attack:
    def __init__(self, port):
        self.port = port
        self.seen = collections.Counter()
        self.stop = asyncio.Event()
        self.ready = asyncio.Event()

    async def pause(self, seconds):
        try:
            await asyncio.wait_for(self.stop.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    def connect(self, source):
        """A non-blocking connected socket from source, or None."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source, 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", self.port))
            s.setblocking(False)
            return s
        except OSError:
            s.close()
            self.seen["refused"] += 1
            return None

    # Connections that ask and never read.
    async def unread(self):
        request = b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 99
        sources = ["127.0.0.1"] * 40 + [f"127.0.0.{h}" for h in range(2, 9) for _ in range(32)]
        socks = [None] * len(sources)
        first = True
        while not self.stop.is_set():
            for i, source in enumerate(sources):
                s = socks[i]
                if s is not None:
                    # Closed by the server: its TCP state left ESTABLISHED.
                    state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                    if state == 1:
                        continue
                    s.close()
                    self.seen["closed"] += 1
                s = self.connect(source)
                if s is not None:
                    try:
                        s.send(request)
                        self.seen["opened"] += 1
                    except OSError:
                        s.close()
                        s = None
                socks[i] = s
                if not first:
                    await asyncio.sleep(0)
            if first:
                first = False
                self.ready.set()
            await self.pause(0.2)
        for s in socks:
            if s is not None:
                s.close()

    # Requests in pieces, each run of them without a pause.
    async def chain(self, source, delay):
        await asyncio.sleep(delay)
        request = (b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: chain\r\n"
                   b"Accept: */*\r\nX-Pad: 0123456789abcdef\r\n\r\n")
        cut = [len(request) * k // 6 for k in range(7)]
        pieces = [request[cut[k]:cut[k + 1]] for k in range(6)]
        while not self.stop.is_set():
            writer = None
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port, local_addr=(source, 0))
                self.seen["opened"] += 1

                async def drain_replies():
                    try:
                        while True:
                            head = await reader.readuntil(b"\r\n\r\n")
                            lines = head.decode("latin-1").split("\r\n")
                            length = 0
                            for line in lines[1:]:
                                name, _, value = line.partition(":")
                                if name.strip().lower() == "content-length":
                                    length = int(value)
                            await reader.readexactly(length)
                            if lines[0].startswith("HTTP/1.1 200 "):
                                self.seen["replies"] += 1
                    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
                        pass

                draining = asyncio.ensure_future(drain_replies())
                writer.write(pieces[0])
                while not self.stop.is_set() and not draining.done():
                    for piece in pieces[1:5]:
                        await asyncio.sleep(0.4)
                        writer.write(piece)
                    await asyncio.sleep(0.4)
                    # The next request's first piece rides on the last one.
                    writer.write(pieces[5] + pieces[0])
                    await writer.drain()
                draining.cancel()
            except (OSError, asyncio.IncompleteReadError):
                pass
            finally:
                if writer:
                    writer.close()
            if not self.stop.is_set():
                self.seen["closed"] += 1
                await asyncio.sleep(0.05)

    async def chains(self):
        tasks = [asyncio.ensure_future(self.chain(f"127.0.0.{1 + i % 8}", i * 0.4 / 256)) for i in range(256)]
        await asyncio.sleep(1.0)
        self.ready.set()
        await self.stop.wait()
        await asyncio.wait(tasks, timeout=5)

    # Silent connections from the operator's address.
    async def burst(self):
        held = []
        while not self.stop.is_set():
            fresh = []
            for _ in range(40):
                s = self.connect("127.0.0.1")
                if s is not None:
                    fresh.append(s)
                    self.seen["opened"] += 1
                await asyncio.sleep(0.01)
            for s in held:
                s.close()
            held = fresh
            self.ready.set()
            await self.pause(1.1)
        for s in held:
            s.close()

    async def renewed(self, i):
        await asyncio.sleep(i * 0.3 / 48)
        while not self.stop.is_set():
            s = self.connect("127.0.0.1")
            if s is not None:
                self.seen["opened"] += 1
            await self.pause(random.uniform(0.2, 0.4))
            if s is not None:
                s.close()

    async def renew(self):
        tasks = [asyncio.ensure_future(self.renewed(i)) for i in range(48)]
        await asyncio.sleep(0.5)
        self.ready.set()
        await self.stop.wait()
        await asyncio.wait(tasks, timeout=5)


async def attack_main(port, mode):
    attack = Attack(port)
    loop = asyncio.get_running_loop()

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(attack.stop.set)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.call_later(MAX_SECONDS, attack.stop.set)
    running = asyncio.ensure_future({"unread": attack.unread, "chains": attack.chains, "burst": attack.burst,
                                     "renew": attack.renew}[mode]())
    await asyncio.wait([asyncio.ensure_future(attack.ready.wait()), running], return_when=asyncio.FIRST_COMPLETED)
    print("ready", flush=True)
    await attack.stop.wait()
    await asyncio.wait([running], timeout=10)
    print(json.dumps(dict(attack.seen)), flush=True)


if __name__ == "__main__":
    asyncio.run(attack_main(int(sys.argv[1]), sys.argv[2]))
    sys.exit(0)

# ------------------------------------------------------------------- the tests

import pytest  # noqa: E402

from conftest import Restartable, binary_path  # noqa: E402
from console_flood import OperatorBound, PausingOperator, Running, bearer_of, operator_calls  # noqa: E402

pytestmark = pytest.mark.timed

# Each call is answered in well under a second on an idle machine; before,
# these attacks held them for the whole attack, or closed them unanswered.
# The bound is measured in the run and asserted against a build without
# sanitizers only (OperatorBound).
ANSWERED_WITHIN = 3.0
ATTACK_SECONDS = 21.0
ROUNDS = 3
# The console's send buffers: 256 connections at most, the kernel's doubled
# 64 KiB each, and as much again for what the kernel lets a write exceed it
# by. Before, 256 such connections held 550-720 MB.
SEND_QUEUE_BOUND = 256 * 256 * 1024


@pytest.fixture
def console(program, workdir):
    return Restartable(program, workdir).start()


def Attacking(port, mode):
    """This file as an attack against the console, until the block ends."""
    return Running([sys.executable, __file__, port, mode], "attack")


def login_body(token):
    return json.dumps({"username": "admin", "password": token})


def half_sent_login(port, token):
    """A login from 127.0.0.1 whose body is half sent: the socket and the
    rest of the request."""
    body = login_body(token).encode()
    head = (b"POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    half = len(body) // 2
    s = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=("127.0.0.1", 0))
    s.sendall(head + body[:half])
    return s, body[half:]


def finish(sock, rest):
    """Sends the rest of a request; the answer (or the error that ended it)
    and how long it took."""
    started = time.monotonic()
    try:
        sock.sendall(rest)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    except OSError as e:
        answer = type(e).__name__.encode()
    finally:
        sock.close()
    return answer, round(time.monotonic() - started, 3)


def console_send_queue(port):
    """Bytes in the kernel's send queues of the console's sockets (those
    whose local port is the console's)."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                total += int(fields[4].split(":")[0], 16)
    return total


def under_attack(console, mode, during_round=None, sample=None):
    """The operator's calls, ROUNDS times over ATTACK_SECONDS of the attack,
    and meanwhile, the whole time, an operator whose clients pause before
    they send and before they read (PausingOperator): the rounds, the bound
    they are held to and the attack's counts. The pausing operator's calls
    are checked here. during_round(i) runs instead of a plain round when
    given; sample() runs every 0.25 s meanwhile."""
    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    within = OperatorBound(binary_path(), port, token, bearer, ANSWERED_WITHIN)
    rounds = []
    with Attacking(port, mode) as attack, PausingOperator(port, bearer) as pausing:
        started = time.monotonic()
        for i in range(ROUNDS):
            # The rounds spread over the attack, the first once it has
            # filled the places.
            at = started + 3.0 + i * (ATTACK_SECONDS - 4.0) / ROUNDS
            while time.monotonic() < at:
                if sample:
                    sample()
                time.sleep(0.25)
            rounds.append(during_round(i) if during_round else operator_calls(port, token, bearer))
        while time.monotonic() < started + ATTACK_SECONDS:
            if sample:
                sample()
            time.sleep(0.25)
    print(mode, within, "pausing operator", pausing.calls)
    pausing.check(within)
    return rounds, within, attack.seen


def test_replies_nobody_reads_leave_the_operator_room(console):
    """Connections that pipeline 99 requests for the page's script and never
    read a byte of the replies: from the operator's own address (more than
    its share) and from seven more, more than every place of the console.
    Before, each such connection counted as busy for the 90 s of the reply
    limit, the operator was refused or left waiting, and the kernel held
    hundreds of megabytes of unread replies. Now each keeps its reply's 90 s
    (places are free: none is closed meanwhile), and what it holds is its
    kernel send buffer."""
    port = console.port
    peak = [0]

    def sample():
        peak[0] = max(peak[0], console_send_queue(port))

    rounds, within, seen = under_attack(console, "unread", sample=sample)
    print("unread", rounds, seen, "send queue peak", peak[0])
    within.check(rounds)
    assert seen.get("closed", 0) == 0, seen  # a reply's time is its own, whoever reads it
    assert 0 < peak[0] < SEND_QUEUE_BOUND, peak[0]


def test_requests_in_pieces_without_a_pause_leave_the_operator_room(console):
    """256 connections from eight addresses, each sending request after
    request in pieces, so that none is ever idle and each request is young.
    Before, none could be closed at the total and the operator's calls
    waited in the listen queue until they timed out."""
    rounds, within, seen = under_attack(console, "chains")
    print("chains", rounds, seen)
    within.check(rounds)
    assert seen.get("replies", 0) > 256, seen  # the attack was served meanwhile


@pytest.mark.parametrize("mode", ["burst", "renew"])
def test_silent_bursts_never_close_the_operators_half_sent_login(console, mode):
    """Silent connections from the operator's address, 40 new ones within
    0.4 s (burst) or 48 each replaced every 0.2-0.4 s (renew), while the
    operator has a login half sent. Before, a connection younger than half
    a second ranked below one receiving a request, so the half-sent login
    was closed without an answer."""
    port, token = console.port, console.admin_token
    bearer = bearer_of(port, token)
    halves = []

    def during_round(i):
        sock, rest = half_sent_login(port, token)
        time.sleep(2.0)  # more than one burst passes
        got = operator_calls(port, token, bearer)
        halves.append(finish(sock, rest))
        return got

    rounds, within, seen = under_attack(console, mode, during_round=during_round)
    print(mode, rounds, [(answer[:15], took) for answer, took in halves], seen)
    within.check(rounds)
    for answer, took in halves:
        assert answer.startswith(b"HTTP/1.1 200 "), (answer[:200], halves)
        assert within.met(took), (str(within), halves)
