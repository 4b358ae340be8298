"""Kept-alive replies go out at once: on a connection the client keeps, the
console page and an hourly voice clip (a head and an embedded body) come
about as soon as a single /api/health probe, and so do eight probes sent in
one write. A reply whose last small segment waits for the client's delayed
acknowledgement of the one before takes 40 ms or more on Linux, a hundred
times a probe's round trip here.

The figures are medians on the same build in the same run, so the bound
scales with what this build and machine answer a probe in; it holds for the
sanitizer build on a loaded machine, and still catches a wait on the
client's acknowledgement in the normal build. Only there does it catch it
(in the sanitizer build the pipelined row's bound is above that wait), so
the test is marked timed: make test runs it against the normal build too."""

import socket
import statistics
import time

import pytest

from conftest import Restartable

ROUNDS = 30
WARM_UP = 3
PIPELINED = 8
# The bound of each kind's median: RATIO times the probe's median, and
# PER_MORE times it for each further answer a write asks for (the server
# answers them one after the other: eight pipelined probes take about seven
# probes' time), at least FLOOR seconds. Each is well under the 40 ms of a
# delayed acknowledgement in the normal build, where a probe takes well
# under a millisecond; in a sanitizer build, whose probe takes a few, the
# page's and the clip's still are.
RATIO = 3
PER_MORE = 1.5
FLOOR = 0.015
READ_TIMEOUT = 10

HEALTH = "/api/health"
KINDS = {
    # name: (path, requests sent in one write)
    "probe": (HEALTH, 1),
    "page": ("/", 1),
    "clip": ("/api/public/hourly-voice/08.mp3", 1),
    "pipelined probes": (HEALTH, PIPELINED),
}


def get(path):
    # HTTP/1.1 keeps the connection by default; said anyway.
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n".encode()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def closes(self):
        return self.headers.get("connection", "").lower() == "close"


class KeptAlive:
    """Requests on a connection the client keeps, each reply read whole by
    its Content-Length. The server ends a connection after a number of
    requests (saying so in the last reply); the next exchange then runs on a
    new one, and a batch it cut short is sent again there."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.pending = b""
        self.connections = 0

    def _open(self):
        self.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=READ_TIMEOUT)
        self.pending = b""
        self.connections += 1

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def _reply(self):
        """The next whole reply, or None when the server closed first."""
        while True:
            head, sep, rest = self.pending.partition(b"\r\n\r\n")
            if sep:
                lines = head.decode("latin-1").split("\r\n")
                headers = {n.strip().lower(): v.strip() for n, _, v in (line.partition(":") for line in lines[1:])}
                length = int(headers.get("content-length", "0"))
                if len(rest) >= length:
                    self.pending = rest[length:]
                    return Reply(int(lines[0].split(" ", 2)[1]), headers, rest[:length])
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.pending += chunk

    def exchange(self, data, count):
        """Sends data in one write and reads count replies: (seconds from
        the write to the last reply's last byte, the replies)."""
        for _ in range(2):
            if self.sock is None:
                self._open()
            started = time.perf_counter()
            self.sock.sendall(data)
            replies = []
            while len(replies) < count:
                reply = self._reply()
                if reply is None:
                    break
                replies.append(reply)
                if reply.closes:
                    break
            took = time.perf_counter() - started
            if replies and replies[-1].closes:
                self.close()
            if len(replies) == count:
                return took, replies
            self.close()
        raise AssertionError(f"{count} replies asked, {len(replies)} came on a new connection")


@pytest.mark.timed
def test_kept_alive_replies_come_as_soon_as_a_probe(program, workdir):
    console = Restartable(program, workdir).start()
    client = KeptAlive(console.port)
    times = {kind: [] for kind in KINDS}
    try:
        # The kinds take turns, so that the machine's load falls on each alike.
        for r in range(WARM_UP + ROUNDS):
            for kind, (path, count) in KINDS.items():
                took, replies = client.exchange(get(path) * count, count)
                for reply in replies:
                    assert reply.status == 200 and reply.body, (kind, reply.status, reply.headers)
                if kind == "clip":
                    assert replies[0].headers.get("content-type") == "audio/mpeg", replies[0].headers
                if r >= WARM_UP:
                    times[kind].append(took)
    finally:
        client.close()

    medians = {kind: statistics.median(t) for kind, t in times.items()}
    probe = medians["probe"]
    bounds = {kind: max((RATIO + PER_MORE * (count - 1)) * probe, FLOOR) for kind, (_, count) in KINDS.items()}
    print(f"medians of {ROUNDS} on {client.connections} kept-alive connections (bound): "
          + ", ".join(f"{kind} {m * 1000:.2f} ms ({bounds[kind] * 1000:.1f})" for kind, m in medians.items()))
    # A bound that holds in every build: it scales with the probe's median.
    slow = {kind: (round(m * 1000, 2), round(bounds[kind] * 1000, 1))
            for kind, m in medians.items() if m >= bounds[kind]}
    assert not slow, (f"kept-alive replies slower than {RATIO} x the probe's {probe * 1000:.2f} ms "
                      f"(+{PER_MORE} x for each further answer), at least {FLOOR * 1000:.0f} ms: "
                      "(median, bound) in ms", slow)
