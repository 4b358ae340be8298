"""256 connections posting logins whose bodies are 1 MiB (a JSON array of
numbers), each posting again half a second after its answer: a login's body
is read only up to 8 KiB, so the server answers each without reading it,
the operator is answered as before, and the program's memory grows by what
the connections' buffers hold and comes back after them. Before, every body
was read and parsed on a handler thread: the operator waited 15-20 s and
the program grew from 61 to 458 MB, still 318 MB 20 s later."""

import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import binary_path, start_program
from console_flood import OperatorBound, PausingOperator, Running, bearer_of, operator_calls, sanitized

pytestmark = pytest.mark.timed

TOKEN = "e2e-login-bodies-token"
POSTERS = 256
ANSWERED_WITHIN = 3.0
ROUNDS = 3
FLOOD_SECONDS = 8.0
# What 256 connections may hold (input buffers of 128 KiB and an 8-KiB body
# each, a few handler threads' work) with room to spare; before, the bodies
# alone took 400 MB.
GROWTH_MB = 100


def rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def test_large_login_bodies_are_not_read(program, workdir):
    # AddressSanitizer keeps freed memory in quarantine (256 MB) and, in the
    # suites, never hands memory back: here it keeps little and hands back
    # what is freed, so that the figures are the program's own.
    env = {}
    if sanitized(binary_path()):
        env["ASAN_OPTIONS"] = (program.env["ASAN_OPTIONS"] + ":quarantine_size_mb=16"
                               ":allocator_release_to_os_interval_ms=200")
    run = start_program(program, workdir, None, TOKEN, console=True, env=env)
    port = run.port
    token = (Path(workdir) / "admin.token").read_text().strip()
    bearer = bearer_of(port, token)
    bound = OperatorBound(binary_path(), port, token, bearer, ANSWERED_WITHIN)
    pid = run.proc.pid
    start = rss_mb(pid)

    peak = [start]
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.1):
            peak[0] = max(peak[0], rss_mb(pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    got = []
    flood_script = Path(__file__).with_name("login_body_flood.py")
    try:
        with Running([sys.executable, flood_script, port, POSTERS], "login body flood") as flood, \
                PausingOperator(port, bearer) as pausing:
            began = time.monotonic()
            for n in range(ROUNDS):
                time.sleep(max(0.0, began + n * FLOOD_SECONDS / ROUNDS - time.monotonic()))
                got.append(operator_calls(port, token, bearer))
            time.sleep(max(0.0, began + FLOOD_SECONDS - time.monotonic()))
    finally:
        sampling.set()
        sampler.join()
    # The memory comes back after them (within seconds; before, not in 20).
    waited = time.monotonic()
    while (after := rss_mb(pid)) >= start + GROWTH_MB and time.monotonic() - waited < 20:
        time.sleep(0.2)
    print(bound, got, flood.seen, f"RSS {start:.0f} MB, peak {peak[0]:.0f} MB, after {after:.0f} MB")
    bound.check(got)
    # And the operator whose clients pause before they send or read.
    pausing.check(bound)
    # The posters were answered (as a body not read: 400), often.
    assert flood.seen.get("400", 0) >= POSTERS, flood.seen
    assert peak[0] < start + GROWTH_MB, (start, peak[0])
    assert after < start + GROWTH_MB, (start, after)
