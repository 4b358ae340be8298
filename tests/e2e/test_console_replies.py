"""The console's replies reach the clients that take them, and cost little
for those that do not:

  - a reply has 90 s from the end of its request's headers: honest readers
    of /app.js through small receive buffers, at rates that finish it in 20
    to 80 s, receive it whole, and so does a reader of two pipelined ones
    taking each in 40 s (the second's time runs from its own headers, read
    as soon as the first reply is in the kernel's buffers);
  - while every place is being handled, newcomers wait, and once the
    handlers end each is answered, none closed for the one after it;
  - a client without a token that keeps opening silent connections while
    every place is being handled gets no hold on the places it is given:
    once the handlers end, the operator's probes are answered within a
    second."""

import collections
import errno
import http.client
import json
import os
import resource
import socket
import threading
import time
from pathlib import Path

import pytest

from conftest import Restartable, latency_asserted
from console_attackers import paused_call
from console_flood import bearer_of
from fake_framework import Plan, accounts_and_groups
from test_console_pressure import listen_backlog

# ------------------------------------------------------------ slow readers

# Receive buffers (None: the system's default) and the seconds each reader
# takes for its reply: every pair, side by side.
BUFFERS = [4096, 16384, None]
READ_SECONDS = [20, 40, 80]
PIPELINED_SECONDS = 40
STEP = 0.25
# A reader that gets nothing for this long has been left hanging.
STALL_SECONDS = 20


def replies_in(data):
    """The whole replies at the start of data: (status line, Content-Length)
    each."""
    out = []
    while True:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            return out
        lines = head.decode("latin-1").split("\r\n")
        length = next((int(v) for n, _, v in (line.partition(":") for line in lines[1:])
                       if n.strip().lower() == "content-length"), 0)
        if len(rest) < length:
            return out
        out.append((lines[0], length))
        data = rest[length:]


def paced_read(port, requests, count, rate, rcvbuf=None):
    """Sends requests in one write from 127.0.0.1 and takes the answers at
    rate bytes a second (at most rate * STEP each step, catching up at most
    a second's worth when the server was behind) until count replies came
    whole: (the replies, what ended the read early or None, seconds, bytes
    received)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        # Before the connect, so that the window offered is small from the start.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(STALL_SECONDS)
    got, ended = b"", None
    started = time.monotonic()
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(requests)
        due = started
        while len(replies_in(got)) < count:
            behind = min(rate, max(0.0, rate * (time.monotonic() - started) - len(got)))
            chunk = s.recv(max(1, int(rate * STEP + behind)))
            if not chunk:
                ended = "closed"
                break
            got += chunk
            due += STEP
            time.sleep(max(0.0, due - time.monotonic()))
    except OSError as e:
        ended = type(e).__name__
    finally:
        s.close()
    return replies_in(got), ended, round(time.monotonic() - started, 1), len(got)


def test_slow_honest_readers_receive_their_replies_whole(program, workdir):
    console = Restartable(program, workdir).start()
    c = http.client.HTTPConnection("127.0.0.1", console.port, timeout=10)
    c.request("GET", "/app.js")
    r = c.getresponse()
    script = len(r.read())
    c.close()
    assert r.status == 200 and script > 100_000, ("/app.js is not the large reply it should be", r.status, script)
    get = b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    readers = {(buf, secs): (get, 1, script / secs, buf) for buf in BUFFERS for secs in READ_SECONDS}
    readers[("pipelined", PIPELINED_SECONDS)] = (2 * get, 2, script / PIPELINED_SECONDS, None)
    results = {}

    def read(key, args):
        results[key] = paced_read(console.port, *args)

    threads = [threading.Thread(target=read, args=item) for item in readers.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(2 * PIPELINED_SECONDS + 60)
    for key, got in results.items():
        print(f"buffer {key[0]}, {key[1]} s a reply: {got}")
    failed = {key: got for key, got in results.items()
              if got[1] is not None or got[0] != [("HTTP/1.1 200 OK", script)] * readers[key][1]}
    assert len(results) == len(readers) and not failed, (f"/app.js is {script} bytes", failed)


# --------------------------------------------------------------- waiters

# The program's open-file limit for the waiters: its console then has half
# of it as places.
NOFILE = 120
PLACES = NOFILE // 2
NEWCOMERS = 12
FRAMEWORK_CALL = "/api/admin/accounts"


class HeldFramework:
    """The fake framework's answer to every action: the bots' accounts and
    groups (or an empty success), except while held, when the actions are
    kept unanswered until release() answers them."""

    def __init__(self, answers):
        self.answers = answers
        self.lock = threading.Lock()
        self.holding = False
        self.held = []

    def __call__(self, frame):
        with self.lock:
            if self.holding:
                self.held.append(frame)
                return None
        return self.answer(frame)

    def answer(self, frame):
        fn = self.answers.get(frame.get("action"))
        return fn(frame) if fn else {"ok": True, "data": None}

    def hold(self):
        with self.lock:
            self.holding = True

    def count(self):
        with self.lock:
            return len(self.held)

    def release(self, fake):
        with self.lock:
            self.holding = False
            held, self.held = self.held, []
        for frame in held:
            fake.send(json.dumps({"type": "action_result", "id": frame.get("id"), **self.answer(frame)},
                                 ensure_ascii=False))


def call(port, path, headers, out, key):
    """One GET on a connection of its own, sent at once: out[key] becomes
    (status or the error that ended it, seconds)."""
    out[key] = paused_call(port, path, headers, pause=0)


def started(threads):
    for t in threads:
        t.start()
    return threads


def test_newcomers_waiting_for_handled_places_are_answered(program, workdir, make_fake):
    framework = HeldFramework(accounts_and_groups({"10001": [("20002", "群甲", 3)]}))
    fake = make_fake([Plan(actions={}, default_action=framework)])
    console = Restartable(program, workdir, fake).start()
    port, pid = console.port, console.run.proc.pid
    bearer = bearer_of(port, console.admin_token)
    auth = {"Authorization": "Bearer " + bearer}
    first = {}
    call(port, FRAMEWORK_CALL, auth, first, 0)
    assert first[0][0] == 200, first

    # The console's places follow the program's limit as it stands.
    try:
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (NOFILE, hard))
    except (OSError, ValueError) as e:
        pytest.skip(f"cannot lower the program's open-file limit to {NOFILE}: {e}")
    own = len(list(Path(f"/proc/{pid}/fd").iterdir()))
    assert own + PLACES < NOFILE, ("the program's own descriptors leave no room for its places", own)

    framework.hold()
    holders, newcomers = {}, {}
    holding = started([threading.Thread(target=call, args=(port, FRAMEWORK_CALL, auth, holders, i))
                       for i in range(PLACES)])
    # The first calls reach the framework; the others wait in line for it.
    deadline = time.monotonic() + 10
    while framework.count() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.0)
    assert framework.count() > 0 and not holders, ("the calls did not wait on the framework", holders)

    asks = [("/api/health", {}), ("/api/admin/profile", auth)]
    coming = started([threading.Thread(target=call, args=(port, *asks[i % 2], newcomers, i))
                      for i in range(NEWCOMERS)])
    time.sleep(1.0)
    assert not newcomers and not holders, ("answered while every place was being handled", newcomers, holders)

    framework.release(fake)
    for t in coming + holding:
        t.join(60)
    print(f"{own} descriptors of the program's own; newcomers {newcomers}; holders {holders}")
    failed = {i: got for i, got in newcomers.items() if got[0] != 200}
    assert len(newcomers) == NEWCOMERS and not failed, (f"{len(failed)} of {NEWCOMERS} newcomers not answered", failed)


# ------------------------------------------------ silent newcomers held

# A client without a token opens this many silent connections a second from
# 127.0.0.2 on, one address after another, and keeps each this long at most.
ATTACK_RATE = 100
ATTACK_ADDRESSES = 100
ATTACK_KEEP = 30
ATTACK_MAX_SECONDS = 60
# Its connections queued behind the handled places before the calls end.
ATTACK_BEFORE_RELEASE = 1.5
# The operator's probes after the calls ended: one every PROBE_EVERY seconds,
# each answered within PROBE_WITHIN (in the sanitizer build a wider bound,
# still far under the half minute the attacker keeps its connections); the
# client gives up a little later, so that a probe left waiting fails soon.
PROBES = 5
PROBE_EVERY = 0.5
PROBE_WITHIN = 1.0
PROBE_WITHIN_SANITIZED = 2.5
# The console's header time: a silent connection held to it leaves then
# whatever its hold, so a bound at or past it would pass with holds that
# never lapse.
HEADER_SECONDS = 5.0


class SilentOpener:
    """For as long as the block lasts (ATTACK_MAX_SECONDS at most), opens
    ATTACK_RATE connections a second without waiting for them to be
    accepted, sends nothing on them and closes each after ATTACK_KEEP
    seconds; the rest close when the block ends."""

    def __init__(self, port):
        self.port = port
        self.done = threading.Event()
        self.opened = 0
        self.failed = 0
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = ATTACK_RATE * ATTACK_KEEP + 256
        if hard != resource.RLIM_INFINITY:
            want = min(want, hard)
        if soft != resource.RLIM_INFINITY and soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            soft = want
        # Room for the test's own descriptors beside the attacker's.
        self.most = max(64, (soft if soft != resource.RLIM_INFINITY else want) - 256)
        self.thread = threading.Thread(target=self.run)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(30)

    def run(self):
        kept = collections.deque()  # (opened at, socket), oldest first
        started = time.monotonic()
        try:
            while not self.done.is_set():
                now = time.monotonic()
                if now - started > ATTACK_MAX_SECONDS:
                    break
                while kept and (now - kept[0][0] > ATTACK_KEEP or len(kept) >= self.most):
                    kept.popleft()[1].close()
                due = started + self.opened / ATTACK_RATE
                if now < due:
                    self.done.wait(due - now)
                    continue
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.bind((f"127.0.0.{2 + self.opened % ATTACK_ADDRESSES}", 0))
                    code = s.connect_ex(("127.0.0.1", self.port))
                except OSError as e:
                    code = e.errno
                self.opened += 1
                if code in (0, errno.EINPROGRESS):
                    kept.append((now, s))
                else:
                    self.failed += 1
                    s.close()
        finally:
            for _, s in kept:
                s.close()


def console_peers(pid, port):
    """The program's established connections on its console port, by the
    client's address: those it took in (an accepted socket is one of its
    descriptors; one still in the listen queue is not)."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            link = os.readlink(fd)
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    peers = collections.Counter()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01" and fields[9] in inodes:
            peers[socket.inet_ntoa(bytes.fromhex(fields[2].split(":")[0])[::-1])] += 1
    return peers


def from_attacker(peers):
    return sum(n for address, n in peers.items() if address != "127.0.0.1")


def probe(port, timeout):
    """/api/health from 127.0.0.1 on a connection of its own: (status or the
    error that ended it, seconds)."""
    started = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=("127.0.0.1", 0))
    try:
        c.request("GET", "/api/health")
        r = c.getresponse()
        r.read()
        got = r.status
    except (OSError, http.client.HTTPException) as e:
        got = type(e).__name__
    finally:
        c.close()
    return got, round(time.monotonic() - started, 3)


@pytest.mark.timed
def test_silent_newcomers_do_not_keep_the_operator_out(program, workdir, make_fake):
    framework = HeldFramework(accounts_and_groups({"10001": [("20002", "群甲", 3)]}))
    fake = make_fake([Plan(actions={}, default_action=framework)])
    console = Restartable(program, workdir, fake).start()
    port, pid = console.port, console.run.proc.pid
    auth = {"Authorization": "Bearer " + bearer_of(port, console.admin_token)}
    try:
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (NOFILE, hard))
    except (OSError, ValueError) as e:
        pytest.skip(f"cannot lower the program's open-file limit to {NOFILE}: {e}")
    within = PROBE_WITHIN if latency_asserted() else PROBE_WITHIN_SANITIZED
    assert within < HEADER_SECONDS

    framework.hold()
    holders, probes = {}, {}
    holding = started([threading.Thread(target=call, args=(port, FRAMEWORK_CALL, auth, holders, i))
                       for i in range(PLACES)])
    deadline = time.monotonic() + 10
    while framework.count() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.0)
    assert framework.count() > 0 and not holders, ("the calls did not wait on the framework", holders)

    with SilentOpener(port) as attacker:
        time.sleep(ATTACK_BEFORE_RELEASE)
        # Every place is a call being handled: the attacker's connections
        # wait in the listen queue (one of them accepted, waiting for room).
        peers, queued, connected = console_peers(pid, port), listen_backlog(port), attacker.opened - attacker.failed
        answered_before = dict(holders)
        released = time.monotonic()
        framework.release(fake)
        for t in holding:
            t.join(60)
        ended = time.monotonic()

        def ask(i):
            probes[i] = probe(port, within + 2)

        asking, taken = [], 0
        for i in range(PROBES):
            asking += started([threading.Thread(target=ask, args=(i,))])
            time.sleep(PROBE_EVERY)
            taken = max(taken, from_attacker(console_peers(pid, port)))
        for t in asking:
            t.join(within + 10)
        opened, failed = attacker.opened, attacker.failed

    print(f"before the release: the program's console peers {dict(peers)}, {queued} in the listen queue, the "
          f"attacker connected {connected}; holders {sorted(set(h[0] for h in holders.values()))}, the last answered "
          f"{ended - released:.1f}s after the release; attacker opened {opened} ({failed} failed), at most {taken} "
          f"of its connections in the places during the probes; probes {probes}; bound {within:g}s")
    assert peers["127.0.0.1"] >= PLACES and from_attacker(peers) <= 1 and not answered_before, \
        ("not every place was a call being handled before the release", dict(peers), answered_before)
    assert connected >= ATTACK_RATE * ATTACK_BEFORE_RELEASE / 2 and queued + from_attacker(peers) >= connected * 0.9, \
        ("the attacker's connections were not waiting for the places", connected, queued, dict(peers))
    assert failed == 0 and taken >= PLACES // 2, ("the attacker's connections were not taken in", opened, failed,
                                                  taken)
    assert len(holders) == PLACES and all(got == 200 for got, _ in holders.values()), holders
    # Asserted in every build, within the wider bound in a sanitizer build.
    late = {i: got for i, got in probes.items() if got[0] != 200 or got[1] >= within}
    assert len(probes) == PROBES and not late, (f"probes not answered within {within:g}s", late)
