"""The program with its console, for the console benchmarks: started in a
directory of its own, which goes with it however the benchmark ends."""

import contextlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from conftest import Program, start_program  # noqa: E402


@contextlib.contextmanager
def console_program(binary, prefix):
    """The program at binary with its console: (its run, the admin token)."""
    os.environ["ZV_BINARY"] = str(Path(binary).resolve())
    workdir = Path(tempfile.mkdtemp(prefix=prefix))
    program = Program(workdir)
    try:
        run = start_program(program, workdir, console=True)
        try:
            yield run, (workdir / "admin.token").read_text().strip()
        finally:
            run.signal(15)
            run.wait()
    finally:
        # Kills a program that failed to start or to stop before its directory goes.
        program.cleanup()
        shutil.rmtree(workdir, ignore_errors=True)
