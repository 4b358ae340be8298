"""Self-update end to end: the real program checks an https update server at
start, downloads and verifies the package (auto_install), starts its hand-over
copy and stops; the copy swaps the executable and starts the new version."""

import filecmp
import hashlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import MANAGED_VARS, base_config, binary_path, check_latency, eventually, write_config

PACKAGE = "zever-udizavaver-linux-amd64"


def make_ca(directory):
    d = str(directory)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=zv-e2e-ca", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
        "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    Path(d, "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "server.pem", "-days", "2", "-extfile", "server.ext")
    return Path(d, "ca.pem"), Path(d, "server.pem"), Path(d, "server.key")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def update_server(tmp_path):
    """An https server on 127.0.0.1 serving tmp_path/www; yields (base URL, www, CA file)."""
    www = tmp_path / "www"
    www.mkdir()
    ca, cert, key = make_ca(tmp_path)
    handler = lambda *a, **kw: Quiet(*a, directory=str(www), **kw)  # noqa: E731
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"https://127.0.0.1:{srv.server_address[1]}", www, ca
    srv.shutdown()


def publish(www, package_bytes, tag="v9.99"):
    d = www / "updates"
    d.mkdir(exist_ok=True)
    (d / PACKAGE).write_bytes(package_bytes)
    (d / "SHA256SUMS").write_text(f"{hashlib.sha256(package_bytes).hexdigest()}  {PACKAGE}\n")
    manifest = {"tag_name": tag, "name": "e2e", "assets": [
        {"name": PACKAGE, "browser_download_url": PACKAGE, "size": len(package_bytes)},
        {"name": "SHA256SUMS", "browser_download_url": "SHA256SUMS"}]}
    (d / "update-manifest.json").write_text(json.dumps(manifest))


class Installation:
    """A copy of the program in tmp/bin with its config.json in tmp/cfg."""

    def __init__(self, tmp_path, base_url, ca):
        self.tmp = tmp_path
        self.exe = tmp_path / "bin" / "zever-udizavaver"
        self.exe.parent.mkdir()
        shutil.copy2(binary_path(), self.exe)
        self.config = write_config(tmp_path / "cfg", base_config(0, web_admin={"enabled": False}, updates={
            "enabled": True, "manifest_url": f"{base_url}/updates/update-manifest.json",
            "check_interval_minutes": 15, "auto_install": True}))
        self.stdout = tmp_path / "stdout.log"
        self.stderr = tmp_path / "stderr.log"
        env = {k: v for k, v in os.environ.items() if k not in MANAGED_VARS and k != "INVOCATION_ID"}
        env["SSL_CERT_FILE"] = str(ca)
        env["ZEVER_UDIZAVAVER_SECRET_KEY_FILE"] = str(tmp_path / "keys" / "secret.key")
        env["VELMORA_PLUGIN_WS_URL"] = "ws://127.0.0.1:9/"  # nothing there: the program just retries
        self.env = env

    def run_until_handover(self, extra_env=None):
        """Starts the copy; returns (exit code, seconds from the verified package to the exit)."""
        env = dict(self.env, **(extra_env or {}))
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            # Files, not pipes: the hand-over copy and the new version inherit them.
            proc = subprocess.Popen([str(self.exe), "-config", str(self.config)], env=env, cwd=self.tmp,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        verified_at = None

        def exited():
            nonlocal verified_at
            if verified_at is None and "更新包校验完成，准备重启安装" in self.stdout.read_text("utf-8", "replace"):
                verified_at = time.monotonic()
            return proc.poll() is not None

        try:
            eventually(exited, what="the exit after the hand-over")
            code = proc.returncode
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert verified_at is not None, self.stdout.read_text("utf-8", "replace")
        return code, time.monotonic() - verified_at

    def helpers(self):
        return sorted((self.config.parent / "updates").glob("update-helper-*"))


def ended(pid):
    """Whether the process is gone (or a zombie nobody reaped yet)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


# Its stop after the hand-over is timed against the release build: in the
# sanitizer build it also runs the leak check at exit.
@pytest.mark.timed
def test_good_install_swaps_the_executable_and_starts_the_new_version(tmp_path, update_server):
    base_url, www, ca = update_server
    ran = tmp_path / "ran.txt"
    script = f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{ran}.tmp' && mv '{ran}.tmp' '{ran}'\n".encode()
    publish(www, script)
    inst = Installation(tmp_path, base_url, ca)

    code, after = inst.run_until_handover()
    assert code == 0, inst.stderr.read_text()
    # About a second after the hand-over copy started (slack for a loaded machine).
    check_latency("the stop after the hand-over", after, 4.0)
    assert "Quorlin群管已安全退出" in inst.stdout.read_text()

    eventually(ran.exists, what="the new version started")
    assert ran.read_text() == f"-config\n{inst.config}\n"
    assert inst.exe.read_bytes() == script
    assert filecmp.cmp(str(inst.exe) + ".previous", binary_path(), shallow=False)
    assert not list((inst.config.parent / "updates").rglob(".download-*"))
    assert len(inst.helpers()) == 1

    # The next start removes the hand-over copy.
    r = subprocess.run([binary_path(), "-config", str(inst.config), "-check-config"], env=inst.env,
                       capture_output=True, timeout=15)
    assert r.returncode == 0, r.stderr
    assert inst.helpers() == []


def test_under_a_service_manager_the_handover_starts_nothing(tmp_path, update_server):
    base_url, www, ca = update_server
    ran = tmp_path / "ran.txt"
    script = f"#!/bin/sh\ntouch '{ran}'\n".encode()
    publish(www, script)
    inst = Installation(tmp_path, base_url, ca)

    code, _ = inst.run_until_handover({"INVOCATION_ID": "e2e0123456789"})
    assert code == 0
    previous = Path(str(inst.exe) + ".previous")

    def installed():
        # The package takes the program's place a step before the old
        # program is moved to .previous (and without an atomic exchange the
        # program's path is empty in between).
        try:
            return inst.exe.read_bytes() == script and previous.is_file()
        except FileNotFoundError:
            return False

    eventually(installed, what="the package installed")
    assert filecmp.cmp(previous, binary_path(), shallow=False)
    # Once the copy has ended, nothing may have started the new version.
    [helper] = inst.helpers()
    pid = int(helper.name.split("-")[2])
    eventually(lambda: ended(pid), what="the end of the hand-over copy")
    assert not ran.exists()


def test_a_new_version_that_cannot_start_is_rolled_back(tmp_path, update_server):
    base_url, www, ca = update_server
    publish(www, b"#!/nonexistent/interpreter\n")
    inst = Installation(tmp_path, base_url, ca)

    code, _ = inst.run_until_handover()
    assert code == 0
    # The hand-over copy reports on the old process's standard error and ends.
    eventually(lambda: "启动失败：启动新版本并回滚: " in inst.stderr.read_text("utf-8", "replace"),
               what="the roll-back reported")
    assert filecmp.cmp(inst.exe, binary_path(), shallow=False)
    assert not Path(str(inst.exe) + ".previous").exists()

    # The same hand-over run directly exits 1.
    package = tmp_path / "bad-package"
    package.write_bytes(b"#!/nonexistent/interpreter\n")
    package.chmod(0o700)
    r = subprocess.run([binary_path(), "-apply-update", str(package), "-update-target", str(inst.exe),
                        "-restart-config", str(inst.config)], env=inst.env, capture_output=True, timeout=15,
                       encoding="utf-8")
    assert r.returncode == 1
    assert r.stderr.startswith("启动失败：启动新版本并回滚: ")
    assert filecmp.cmp(inst.exe, binary_path(), shallow=False)
