"""The console under pressure from one local process (tools/console_attack,
from 127.0.0.2 to 127.0.0.101, without credentials, each connection the
server closes opened again), while the operator works from 127.0.0.1: it
logged in before, and every half second it starts a call on a new
connection (the health probe and the dashboard in turn), its client
pausing half a second before it sends and again before it reads; under
the busiest attacks an operator that does not pause works at the same
time. Every call is answered 200 soon and none is closed; the program's
memory stays within 100 MB of its start during the attack and comes back
within 60 MB after it.

  - every place kept alive and idle, plus 10 or 100 new connections a
    second that send a request at once;
  - every place a reader taking its pipelined /app.js at 18 KiB/s;
  - 1,000 or 4,000 new connections a second, each sending a request at once
    and kept alive; beforehand, what the program takes in with every place
    held is held to a share of what it takes in holding few;
  - 540 connections holding 64 KiB of input each while the operator reads
    the command-customization page (about 144 KB), and beside it a client
    taking /app.js at 4 KiB/s receives it whole;
  - 200 or 1,000 connections of 16,000 empty header fields with a body sent
    a byte a second, and every place holding 65,000 bytes of headers
    without their end;
  - every place asking 20 of the hourly voice clips (answered without a
    credential) in one write and never reading: the clips are sent from the
    program's own bytes, not copied for each client."""

import http.client
import os
import resource
import socket
import time
from contextlib import ExitStack
from pathlib import Path

import pytest

from conftest import binary_path, eventually
from console_attackers import GROWTH_MB, QUARANTINE_MB, attack_console, under_attack
from console_flood import Running, bearer_of, sanitized

pytestmark = pytest.mark.timed

ATTACK_SECONDS = 18.0
# Each call is answered in well under a second on an idle machine. The
# bound is measured in the run and asserted against a build without
# sanitizers only (OperatorBound).
ANSWERED_WITHIN = 3.0
AFTER_MB = 60
# The sanitizer build's allocator keeps every page it has mapped for its
# size classes once the program goes idle (with 4,096 idle connections
# closed, its count of bytes allocated came back to within 1 MB of the
# start while its heap stayed 64 MB larger): there memory after the attack
# is held to the bound of the attack itself; its leak check at the
# program's end stands for the return.
SANITIZER_AFTER_MB = GROWTH_MB - QUARANTINE_MB
# The attacker's pace must reach this share of what it claims.
PACE_SHARE = 0.9
# The readers', in the sanitizer build, where the program's CPU and not the
# attack sets it: 0.96 of 4,096 x 18 KiB/s alone on 2 cores, 0.90 beside
# other tests, 0.69 in a make test beside two other builds. Still readers
# of 9 KiB/s or more each.
SANITIZER_READER_PACE = 0.5
# The console's places: half the program's open-file limit, at most this.
PLACES = 4096
COMMAND_PAGE = "/api/admin/modules/command-customization"
SLOW_READ_BPS = 4096
# The opening burst of replies of test_clips_asked_by_every_place_that_never_reads
# is written once the bytes queued for its clients grow by less than
# BURST_GROWTH in BURST_QUIET seconds (connections reopened after a reset
# add far less); it may take BURST_MOST seconds (about 1.1 GiB in 8 to 9 s
# on a quiet machine).
BURST_QUIET = 1.0
BURST_GROWTH = 0.01
BURST_MOST = 60.0


@pytest.fixture
def console(program, workdir):
    return attack_console(program, workdir)


def attack_tool():
    """tools/console_attack, built beside the program."""
    tool = Path(binary_path()).parent / "console_attack"
    if not tool.is_file():
        pytest.fail(f"no {tool}: it is built with the program's tests (make build)", pytrace=False)
    return str(tool)


def every_place():
    """PLACES, skipping the test when this machine's hard open-file limit
    gives the program fewer (it takes half of it) or the attacker too few."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 2 * PLACES + 1024:
        pytest.skip(f"the hard open-file limit {hard} cannot hold {PLACES} places "
                    f"(the program needs {2 * PLACES}, the attacker as many again)")
    return PLACES


def attack(console, *modes, seconds=ATTACK_SECONDS, options=(), **checks):
    """console_attack's modes (with its options) for seconds with the
    operator working, both checked (under_attack); returns the attack's
    counts by mode."""
    args = [attack_tool(), *options, console.port, *modes]
    after_mb = SANITIZER_AFTER_MB if sanitized(binary_path()) else AFTER_MB
    seen, _ = under_attack(console, args, seconds, after_mb, ANSWERED_WITHIN, **checks)
    return seen


def check_count(seen, mode, n):
    """Every one of the mode's n clients did what it claims at least once."""
    assert seen[mode].get("under way", 0) == n, (f"{mode}: not all {n} under way", seen)


def check_rate(seen, rate):
    """New connections opened, and their requests sent, at rate a second."""
    got = seen["new-requests"]
    assert got.get("rate", 0) >= PACE_SHARE * rate and got.get("sent rate", 0) >= PACE_SHARE * rate, \
        (f"new-requests fell behind {rate} a second", seen)


@pytest.mark.parametrize("rate", [10, 100])
def test_idle_places_and_new_requests(console, rate):
    """Every place a kept-alive connection asking the health probe every
    10-20 s, and rate new connections a second sending a request at once."""
    places = every_place()
    seen = attack(console, "idle-keepers", places, "new-requests", rate, unpaused=True)
    check_count(seen, "idle-keepers", places)
    check_rate(seen, rate)


def test_every_place_a_reader_of_pipelined_replies(console):
    """Every place a reader pipelining four /app.js, taking 18 KiB/s of the
    replies, four more once they are read."""
    places = every_place()
    seen = attack(console, "readers", places, 18)
    check_count(seen, "readers", places)
    share = SANITIZER_READER_PACE if sanitized(binary_path()) else PACE_SHARE
    assert seen["readers"].get("pace", 0) >= share, ("the readers fell behind 18 KiB/s", seen)


# The share of the requests a second this build answers here that the
# attack may ask for: beyond what it can answer, the program's CPU is the
# limit and no order of its places keeps the operator answered.
SERVING_SHARE = 0.6
CALIBRATION_SECONDS = 3
# What this build takes in with every place held, against what it takes in
# holding few, both asked for the same rate here: at least this share. The
# place a newcomer takes is found at once, so a full table costs an accept
# little: the release build took in all it was asked at both (1,666 and
# 6,666 a second), and 0.69 to 0.93 of it on two cores kept busy by other
# work, where the CPU was the limit. One whose accept walked every
# connection took in 0.01 to 0.09 of it.
FULL_TABLE_SHARE = 0.4
# Each pair of measurements is 6 s of a machine's load, which may change
# between them: a second pair is measured when the first falls short.
PAIRS = 2


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def listen_backlog(port):
    """Connections waiting in the console's listen queue (the listening
    socket's receive queue in /proc/net/tcp)."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
            return int(fields[4].split(":")[1], 16)
    return 0


def queued_for_clients(port):
    """Bytes of the console's replies the kernel holds: in the program's send
    queues and in its clients' receive queues (/proc/net/tcp)."""
    total = 0
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        sent, received = (int(v, 16) for v in fields[4].split(":"))
        if fields[3] != "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
            total += sent
        elif int(fields[2].rsplit(":", 1)[1], 16) == port:
            total += received
    return total


def burst_written(port):
    """A wait until the opening burst of replies is written (BURST_QUIET):
    a fixed time would be outlasted on a loaded machine, and the operator's
    first calls would then measure the burst."""
    def wait():
        began, last = time.monotonic(), queued_for_clients(port)
        while True:
            time.sleep(BURST_QUIET)
            now = queued_for_clients(port)
            if 0 < now <= last * (1 + BURST_GROWTH):
                print(f"the opening burst written: {now / 2**20:.0f} MiB queued, "
                      f"{time.monotonic() - began:.1f} s after the attack was under way")
                return
            # A wait, not a measure: it holds in every build.
            assert time.monotonic() - began < BURST_MOST, ("the opening burst not written", now, last)
            last = now
    return wait


def taken_rate(console, rate, mode, hold=0, idle_descriptors=None):
    """The new connections a second, each sending a request at once, that
    this build answers here when asked for rate a second for a few seconds
    (mode: new-requests, kept alive, or brief-requests, closed once
    answered), with hold places held first by idle kept-alive connections
    that are not opened again once closed (every place: then each of the
    newcomers finds the table full). It starts once the program has closed
    what an earlier measurement left it (within a few of idle_descriptors,
    its listen queue empty), so that it measures only its own."""
    pid, tool = console.run.proc.pid, attack_tool()
    if idle_descriptors is not None:
        eventually(lambda: descriptors(pid) <= idle_descriptors + 16 and listen_backlog(console.port) == 0,
                   what="the connections of the measurement before closed")
    with ExitStack() as holding:
        if hold:
            holders = holding.enter_context(
                Running([tool, "--reopen-ms", 10**6, console.port, "idle-keepers", hold], "holders"))
        with Running([tool, "--for", CALIBRATION_SECONDS, console.port, mode, rate], mode) as calibration:
            calibration.proc.wait(CALIBRATION_SECONDS + 30)
    if hold:
        assert holders.seen["idle-keepers"].get("held at ready", 0) == hold, ("the places were not all held",
                                                                               holders.seen)
    return calibration.seen[mode].get("200", 0) / calibration.seen["seconds"]


@pytest.mark.parametrize("rate", [1000, 4000])
def test_new_connections_with_requests(console, rate):
    """rate new connections a second, each sending a request at once and
    kept alive. Past what the program answers here its CPU is the limit:
    the listen queue overflows, connects wait on SYN retries, and no order
    of its places keeps the operator answered (README, known limits). So
    where this build does not keep up with rate / SERVING_SHARE a second
    here (the sanitizer build answers several times fewer; a release build
    on a loaded machine may fall short), the rate is cut to SERVING_SHARE of
    what it answers, and said. What it answers with every place held must
    still be FULL_TABLE_SHARE of what it answers holding few: the attack
    keeps the table full, and an accept that costs more there is no limit
    of this machine."""
    places = every_place()
    idle = descriptors(console.run.proc.pid)
    asked = int(rate / SERVING_SHARE)
    pairs = []
    while len(pairs) < PAIRS and not any(full >= FULL_TABLE_SHARE * few for few, full in pairs):
        few = taken_rate(console, asked, "brief-requests", idle_descriptors=idle)
        full = taken_rate(console, asked, "new-requests", hold=places, idle_descriptors=idle)
        print(f"asked {asked} new connections a second: answered {few:.0f} holding few, "
              f"{full:.0f} with every place held")
        pairs.append((few, full))
    few, full = pairs[-1]
    answered = [(round(a), round(b)) for a, b in pairs]
    assert full >= FULL_TABLE_SHARE * few, \
        (f"with every place held this build answers under {FULL_TABLE_SHARE} of the new connections a second "
         f"it answers holding few", {"answered (holding few, every place held)": answered})
    if full < PACE_SHARE * asked:
        rate = min(rate, int(SERVING_SHARE * full))
        print(f"this build answers {full:.0f} new connections a second here: the attack asks {rate}")
    seen = attack(console, "new-requests", rate, unpaused=True)
    check_rate(seen, rate)


def test_silent_churn_leaves_a_client_that_sends_at_once_answered(console):
    """5,000 silent connections from one process, each opened again as soon
    as the server closes it, as fast as it can: the places turn over far
    faster than a client that pauses before it sends can get its request in
    (the README's known limit), but an operator that sends at once is
    answered every time."""
    places = every_place()
    seen = attack(console, "churn", places + 904, options=("--reopen-ms", 0), unpaused=True, pausing=False)
    # As fast as the program closes them: the release build here tens of
    # thousands a second, the sanitizer build on two cores a few thousand.
    assert seen["churn"].get("rate", 0) > places / 2, ("the churn did not turn the places over", seen)


def slow_read(port, path, bps):
    """path read from 127.0.0.1 at bps bytes a second through a 4-KiB
    receive buffer: (status line, or the error that ended the read, body
    bytes received, Content-Length)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(20)
    got, ended = b"", None
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        step, due = 0.25, time.monotonic()
        while (chunk := s.recv(int(bps * step))) and not whole(got := got + chunk):
            due += step
            time.sleep(max(0.0, due - time.monotonic()))
    except OSError as e:
        ended = type(e).__name__
    finally:
        s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return ended or lines[0], len(body), length_of(head)


def length_of(head):
    """The Content-Length of a reply's head, or None."""
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            return int(value)
    return None


def whole(reply):
    """Whether reply holds its head and all of its body."""
    head, sep, body = reply.partition(b"\r\n\r\n")
    return bool(sep) and length_of(head) is not None and len(body) >= length_of(head)


def fetch(port, path, headers=None):
    """(status, body length) of one GET."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        return r.status, len(r.read())
    finally:
        c.close()


def test_input_holders_leave_the_operators_large_reply(console):
    """540 connections holding 64 KiB of input each, while the operator's
    call is the command-customization page (about 144 KB). Beside it a
    client taking /app.js at 4 KiB/s (about 30 s) receives it whole."""
    bearer = bearer_of(console.port, console.admin_token)
    status, size = fetch(console.port, COMMAND_PAGE, {"Authorization": "Bearer " + bearer})
    assert status == 200 and size > 100_000, ("the page is not the large reply it should be", status, size)
    status, script = fetch(console.port, "/app.js")
    assert status == 200
    slow = []

    def read_slowly(began):
        slow.append(slow_read(console.port, "/app.js", SLOW_READ_BPS))

    def page(bearer):
        return [(COMMAND_PAGE, {"Authorization": "Bearer " + bearer})]

    seen = attack(console, "holders", 540, seconds=script / SLOW_READ_BPS, paths=page, during=read_slowly)
    check_count(seen, "holders", 540)
    assert slow and slow[0][0].startswith("HTTP/1.1 200 ") and slow[0][1:] == (script, script), \
        ("the client reading 4 KiB/s did not receive /app.js whole", slow, script)


@pytest.mark.parametrize("mode,count", [("fields", 200), ("fields", 1000), ("partial", PLACES)])
def test_costly_requests(console, mode, count):
    """fields: count connections each sending a login's headers with 16,000
    empty fields, then its body a byte a second; partial: every place
    sending 65,000 bytes of headers without their end."""
    if count == PLACES:
        every_place()
    seen = attack(console, mode, count)
    check_count(seen, mode, count)


def test_clips_asked_by_every_place_that_never_reads(console):
    """Every place asking 20 clips in one write and never reading, opened
    again when closed. The attack opens with a burst: each connection's
    kernel buffers take what they hold of its clips at once, about 1.1 GiB
    in all, which takes seconds to write; the operator starts once that is
    done (burst_written), and is answered soon while every place holds its
    clips."""
    places = every_place()
    seen = attack(console, "clips", places, settle=burst_written(console.port))
    check_count(seen, "clips", places)
