"""The operator's console page against the real program: its files through
the console port, and (when Debian's chromium, chromedriver and selenium are
installed) the page itself in headless Chromium."""

import http.client
import http.server
import json
import os
import re
import resource
import shutil
import socketserver
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import ConsoleApi, Restartable, eventually, settled_data
from fake_framework import Plan, accounts_and_groups

FRAMEWORK_TOKEN = "e2e-console-ui-token"
BOT = "10001"
GROUP = "20002"
XSS_NAME = "<img src=x onerror=alert(1)>"

SHEETS = ["app.css", "dark.css", "account.css", "overview.css", "plugin-home.css", "pellux-theme.css",
          "anime-console.css", "ui-refresh.css"]


class Program(Restartable):
    """The real binary with its console on a free port, optionally beside the
    fake framework."""

    def __init__(self, program, workdir, fake=None, env=None, **config):
        super().__init__(program, workdir, fake, FRAMEWORK_TOKEN, env, **config)

    @property
    def data_file(self):
        return self.workdir / "data" / "suite.json"

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            c.close()


def page_refs(page):
    return re.findall(r'(?:href|src)="([^"]+)"', page)


def test_page_and_files_through_the_console_port(program, workdir):
    p = Program(program, workdir).start()
    status, headers, body = p.get("/")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    assert headers["cache-control"] == "no-store"
    page = body.decode("utf-8")
    assert "<title>Quorlin群管</title>" in page and "__GM_UI_VERSION__" not in page
    refs = page_refs(page)
    # Sheets in their order, then the base path script, then the two scripts.
    sheets = [r.split("?")[0].lstrip("/") for r in refs if ".css" in r]
    assert sheets == SHEETS
    scripts = [r.split("?")[0] for r in re.findall(r'<script[^>]*src="([^"]+)"', page)]
    assert scripts == ["/runtime-config.js", "/fa-icons.js", "/app.js"]
    assert re.search(r'<script defer src="/fa-icons.js\?v=1\.01-[0-9a-f]{12}"></script>', page)
    assert "<script>" not in page and " onclick=" not in page

    total = 0
    types = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml",
             ".png": "image/png"}
    for name in ["app.js", "fa-icons.js", "gm-logo.svg", "ai-assistant-v1.png"] + SHEETS:
        status, headers, body = p.get("/" + name + "?v=x")
        assert status == 200, name
        assert headers["content-type"] == types[os.path.splitext(name)[1]], name
        assert headers["cache-control"] == "no-store"
        if name != "ai-assistant-v1.png":
            total += len(body)
        else:
            assert body[:8] == b"\x89PNG\r\n\x1a\n" and len(body) < 200 * 1024
            assert int.from_bytes(body[16:20], "big") == 1024 and int.from_bytes(body[20:24], "big") == 1536
    total += len(page.encode("utf-8"))
    assert total < 600 * 1024, total

    # Nothing outside the embedded set: the program's own files are not
    # reachable, whatever the path looks like.
    token = p.admin_token.encode()
    for path in ["/admin.token", "/config.json", "/data/suite.json", "/%2e%2e/admin.token", "/..%2fadmin.token",
                 "/x%2F..%2Fadmin.token", "/ui/app.js", "/static/index.html", "/app.js%2F"]:
        status, headers, body = p.get(path)
        assert token not in body, path
        assert status == 404 or (status == 200 and headers["content-type"] == "text/html; charset=utf-8"), path

    # The scripts parse (when node is at hand).
    node = shutil.which("node")
    if node:
        for name in ["app.js", "fa-icons.js"]:
            _, _, body = p.get("/" + name)
            with tempfile.NamedTemporaryFile(suffix=".js") as f:
                f.write(body)
                f.flush()
                out = subprocess.run([node, "--check", f.name], capture_output=True, timeout=30)
                assert out.returncode == 0, out.stderr.decode()
    p.stop()


# ---------------------------------------------------------------- browser

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def browser_available():
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        return False
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return True


browser_only = pytest.mark.skipif(not browser_available(), reason="chromium, chromedriver or selenium missing")


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    # One browser for the module: each test's console listens on its own
    # port, so pages never share an origin or its storage.
    tmp_path = tmp_path_factory.mktemp("chromium")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--window-size=1400,1000",
              f"--user-data-dir={tmp_path / 'chrome-profile'}"]:
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(20)
    yield driver
    driver.quit()


@pytest.fixture
def browser(chromium):
    chromium.get("about:blank")
    chromium.set_window_size(1400, 1000)
    chromium.get_log("browser")
    chromium.get_log("performance")
    yield chromium


def wait(driver, predicate, timeout=30.0, what="condition"):
    """eventually() on the page, which may throw while it is redrawing."""
    last = [None]

    def attempt():
        try:
            last[0] = predicate(driver)
        except Exception as e:  # the page may be redrawing
            last[0] = e
            return None
        return last[0]

    try:
        return eventually(attempt, timeout, what)
    except AssertionError as e:
        raise AssertionError(f"{e}: {last[0]!r}") from None


def settle(driver, *paths):
    """Waits until the page's requests of these paths were answered, then
    for one request of its own to go through the page: by then the page has
    handled the answers it was waiting for."""
    wait(driver, lambda d: all(d.execute_script(
        "var path = arguments[0]; return performance.getEntriesByType('resource').some(function (e) {"
        " return e.name.indexOf(path) >= 0 && e.responseEnd > 0; });", path) for path in paths),
         what=f"the answers to {paths}")
    driver.execute_async_script("""
        var done = arguments[arguments.length - 1];
        fetch(location.href).then(function (r) { return r.text(); })
          .then(function () { setTimeout(done, 0); }, function () { setTimeout(done, 0); });""")


def visible(driver, element_id):
    return driver.execute_script("var e=document.getElementById(arguments[0]); return !!e && !e.hidden;", element_id)


def content_text(driver):
    return driver.execute_script("return document.getElementById('content').textContent;")


def login(driver, token):
    driver.find_element("id", "login-password").clear()
    driver.find_element("id", "login-password").send_keys(token)
    driver.find_element("id", "login-submit").click()


def no_script_errors(driver):
    logs = driver.get_log("browser")
    assert not [e for e in logs if "Content Security Policy" in e["message"]], logs
    # Failed loads are network answers (a 401 before login, the avatar
    # service that the test machine cannot reach), not script errors.
    errors = [e for e in logs if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]
    assert not errors, errors


def requested_urls(driver):
    urls = []
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") == "Network.requestWillBeSent":
            urls.append(msg["params"]["request"]["url"])
    return urls


@browser_only
def test_login_reload_logout_and_a_new_token(program, workdir, browser):
    p = Program(program, workdir).start()
    browser.get(p.url("/"))
    wait(browser, lambda d: visible(d, "login-screen"), what="login screen")
    assert not visible(browser, "app-shell")
    # Both start-up requests are refused without a token: the login stays.
    settle(browser, "/api/admin/profile", "/api/admin/catalog")
    assert visible(browser, "login-screen") and not visible(browser, "app-shell")

    login(browser, "wrong-token-" + "x" * 20)
    wait(browser, lambda d: d.find_element("id", "login-error").text == "用户名或密码错误", what="login error")

    login(browser, p.admin_token)
    wait(browser, lambda d: visible(d, "app-shell") and "群聊运行中心" in content_text(d), what="overview")
    token = browser.execute_script("return localStorage.getItem('gm_token');")
    assert re.fullmatch(r"[0-9a-f]{64}", token)

    browser.refresh()
    wait(browser, lambda d: visible(d, "app-shell") and "群聊运行中心" in content_text(d), what="overview after reload")
    assert not visible(browser, "login-screen")

    # The sidebar search finds a page by a text only its description holds.
    found = browser.execute_script("""
        var box = document.getElementById('nav-search');
        box.value = '变更审计'; box.dispatchEvent(new Event('input'));
        return Array.prototype.map.call(document.querySelectorAll('.nav-item'), function (a) {
          return a.getAttribute('data-page'); });""")
    assert found == ["operation-logs"]

    # A saved page that the catalog no longer has: the overview opens.
    browser.execute_script("sessionStorage.setItem('gm_active_module', 'retired-page');")
    browser.refresh()
    wait(browser, lambda d: "群聊运行中心" in content_text(d), what="overview for an unknown saved page")

    # Two pages opened in quick succession: only the last one is drawn.
    browser.execute_script("""
        var box = document.getElementById('nav-search');
        box.value = '操作日志'; box.dispatchEvent(new Event('input'));
        var logs = document.querySelector('.nav-item[data-page="operation-logs"]');
        box.value = '变量列表'; box.dispatchEvent(new Event('input'));
        var vars = document.querySelector('.nav-item[data-page="variables"]');
        vars.click(); logs.click();""")
    wait(browser, lambda d: "控制台配置与数据变更审计" in content_text(d), what="the log page")
    # The variables page's late answer is in and dropped.
    settle(browser, "/api/admin/modules/variables")
    assert "个变量" not in content_text(browser)
    assert browser.execute_script("return sessionStorage.getItem('gm_active_module');") == "operation-logs"

    browser.find_element("id", "logout-button").click()
    wait(browser, lambda d: visible(d, "login-screen") and not visible(d, "app-shell"), what="login after logout")
    assert browser.execute_script("return localStorage.getItem('gm_token');") is None

    login(browser, p.admin_token)
    wait(browser, lambda d: visible(d, "app-shell"), what="shell")
    p.stop()

    # A restart with a new admin token: the stored token no longer works and
    # the page returns to the login once, without reloading in a loop.
    (workdir / "admin.token").write_text("a-brand-new-admin-token-0123456789\n")
    p.start()
    browser.execute_script("window.__marker = 1;")
    browser.refresh()
    browser.execute_script("window.__marker = 1;")
    wait(browser, lambda d: visible(d, "login-screen") and not visible(d, "app-shell"), what="login after restart")
    # A reload would follow the refused start-up requests.
    settle(browser, "/api/admin/profile", "/api/admin/catalog")
    assert browser.execute_script("return window.__marker;") == 1, "the page reloaded"
    assert visible(browser, "login-screen")
    no_script_errors(browser)
    p.stop()


@browser_only
def test_without_login_the_console_opens_directly(program, workdir, browser):
    p = Program(program, workdir, web_admin={"require_login": False}).start()
    browser.get(p.url("/"))
    wait(browser, lambda d: visible(d, "app-shell") and "群聊运行中心" in content_text(d), what="overview")
    assert not visible(browser, "login-screen")
    assert not visible(browser, "logout-button")
    no_script_errors(browser)
    p.stop()


@pytest.fixture
def framework(make_fake):
    return make_fake([Plan(actions=accounts_and_groups({BOT: [(GROUP, XSS_NAME, 12), ("20003", "第二群", 5)]}))])


def logged_in(browser, p):
    browser.get(p.url("/"))
    wait(browser, lambda d: visible(d, "login-screen"), what="login screen")
    login(browser, p.admin_token)
    wait(browser, lambda d: visible(d, "app-shell") and "群聊运行中心" in content_text(d), what="overview")


def go(browser, page_id, text):
    browser.execute_script("sessionStorage.setItem('gm_active_module', arguments[0]);"
                           "sessionStorage.setItem('gm_active_module_scroll', '0');", page_id)
    browser.refresh()
    wait(browser, lambda d: text in content_text(d), what=page_id)


@browser_only
def test_a_feature_switch_reaches_the_group_record(program, workdir, browser, framework):
    p = Program(program, workdir, fake=framework).start()
    logged_in(browser, p)

    # A feature page against the fake framework: flip a switch, find the
    # bot's override in the group record.
    go(browser, "join-switches", "当前群号")
    fetches_before = len([u for u in requested_urls(browser) if "/api/admin/modules/join-switches" in u])
    assert fetches_before >= 1
    selects = browser.find_elements("css selector", "#content .selectors select")
    browser.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'));",
                           selects[1], GROUP)
    wait(browser, lambda d: len([u for u in requested_urls(d) if "/api/admin/modules/join-switches" in u
                                 and "group_id=" + GROUP in u]) >= 1, what="page fetched again for the group")
    wait(browser, lambda d: d.execute_script("return sessionStorage.getItem('gm_group_id');") == GROUP, what="group kept")
    # The group must be initialised for a group override: the group switches
    # page's editor does that (owner QQ) first.
    go(browser, "group-authorizations", "本地群开关")
    rows = browser.find_elements("css selector", "#content tbody tr")
    assert len(rows) == 2
    # The member-given group name shows as text and adds no element.
    assert XSS_NAME in content_text(browser)
    assert browser.execute_script("return document.querySelectorAll('#content img[src=\"x\"], img[onerror]').length;") == 0
    rows[0].find_element("css selector", ".row-actions button, td.actions button").click()
    wait(browser, lambda d: visible(d, "editor-dialog"), what="auth editor")
    owner = browser.find_element("css selector", "#editor-form input")
    owner.clear()
    owner.send_keys("123456789")
    browser.find_element("id", "editor-save").click()
    wait(browser, lambda d: not visible(d, "editor-dialog"), what="auth saved")

    go(browser, "join-switches", "当前群号")
    switch = browser.find_element("css selector", "#content .paired .switch input")
    before = switch.is_selected()
    browser.execute_script("arguments[0].click();", switch)

    def override():
        doc = json.loads(settled_data(p.data_file).decode("utf-8"))
        for row in doc["items"].get("group-authorizations") or []:
            v = row["values"]
            if str(v.get("group_id")) != GROUP:
                continue
            mods = ((v.get("account_group_settings") or {}).get(BOT) or {}).get("modules") or {}
            if "join-switches" in mods:
                return mods["join-switches"]
        return None
    saved = wait(browser, lambda d: (override() or {}).get("join_welcome") is (not before),
                 what="override in the group record")
    assert saved

    # Batch switch of both groups: one is initialised, the other is skipped;
    # the confirmation joins its pieces without a blank before the count.
    go(browser, "group-authorizations", "本地群开关")
    browser.execute_script("var b=document.querySelector('#content thead input[type=checkbox]'); b.click();")
    browser.find_element("css selector", "#content .toolbar .menu-wrap button").click()
    [enable] = [b for b in browser.find_elements("css selector", "#content .drop-menu button") if b.text == "启用所选"]
    enable.click()
    # The dialog may show before its text is drawn (selenium reads a hidden
    # text as empty): wait for the text itself.
    confirm = "确定批量启用1 个已初始化群？另有 1 个未初始化群将跳过。"
    wait(browser, lambda d: visible(d, "confirm-dialog") and d.find_element("id", "confirm-message").text == confirm,
         what="batch confirmation")
    assert browser.find_element("id", "confirm-message").text == confirm
    browser.find_element("id", "confirm-no").click()
    no_script_errors(browser)
    p.stop()


@browser_only
def test_a_menu_row_edited_in_the_menu_editor_reaches_the_data_file(program, workdir, browser):
    p = Program(program, workdir).start()
    logged_in(browser, p)
    # A menu row's response, edited in the menu editor, lands in suite.json.
    go(browser, "menu-management", "菜单自定义")
    browser.find_element("css selector", "#content tbody tr .row-actions button").click()
    wait(browser, lambda d: visible(d, "editor-dialog"), what="editor")
    # The dialog fades in: its text counts as shown only once the fade is over.
    wait(browser, lambda d: "群内实际菜单" in d.find_element("id", "editor-dialog").text, what="menu preview")
    area = browser.find_element("css selector", "#editor-form textarea")
    area.clear()
    area.send_keys("界面改过的菜单内容")
    browser.find_element("id", "editor-save").click()
    wait(browser, lambda d: not visible(d, "editor-dialog"), what="editor closed")
    eventually(lambda: "界面改过的菜单内容" in settled_data(p.data_file).decode("utf-8"), what="menu saved")

    no_script_errors(browser)
    p.stop()


class StripProxy(http.server.BaseHTTPRequestHandler):
    """Forwards /console/... to the console with /console stripped."""
    target = 0
    seen = []

    def do_GET(self):
        self.__class__.seen.append(self.path)
        if not self.path.startswith("/console/") and self.path != "/console":
            self.send_response(404)
            self.end_headers()
            return
        path = self.path[len("/console"):] or "/"
        headers = {k: v for k, v in self.headers.items() if k.lower() in ("authorization", "content-type")}
        body = None
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            body = self.rfile.read(n)
        c = http.client.HTTPConnection("127.0.0.1", self.target, timeout=30)
        c.request(self.command, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        c.close()

    do_POST = do_GET
    do_PUT = do_GET
    do_DELETE = do_GET

    def log_message(self, *args):
        pass


@browser_only
def test_base_path_behind_a_proxy_and_no_foreign_requests(program, workdir, browser):
    p = Program(program, workdir, env={"VELMORA_PLUGIN_ADMIN_BASE_PATH": "console/"}).start()

    class Handler(StripProxy):
        target = p.port
        seen = []

    srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    port = srv.server_address[1]
    try:
        browser.get(f"http://127.0.0.1:{port}/console/")
        wait(browser, lambda d: visible(d, "login-screen"), what="login screen")
        login(browser, p.admin_token)
        wait(browser, lambda d: "群聊运行中心" in content_text(d), what="overview")
        wait(browser, lambda d: d.execute_script(
            "var i=document.querySelector('.illustration'); return i && i.complete && i.naturalWidth === 1024;"),
            what="illustration")
        wait(browser, lambda d: d.execute_script(
            "var i=document.getElementById('bot-avatar'); return i.complete && i.naturalWidth > 0;"), what="logo")
        # The overview refreshes every 2 s: one refresh went through the
        # proxy as well before what the page asked for is looked at.
        eventually(lambda: sum(s.startswith("/console/api/admin/dashboard") for s in Handler.seen) >= 2,
                   what="the overview refreshed through the proxy")
        assert Handler.seen and all(s.startswith("/console/") for s in Handler.seen), Handler.seen
        assert any(s.startswith("/console/api/admin/dashboard") for s in Handler.seen)
        assert any(s.startswith("/console/gm-logo.svg") for s in Handler.seen)
        assert any(s.startswith("/console/ai-assistant-v1.png") for s in Handler.seen)
        own = f"http://127.0.0.1:{port}/"
        foreign = [u for u in requested_urls(browser)
                   if u.startswith("http") and not u.startswith(own) and "q1.qlogo.cn" not in u]
        assert not foreign, foreign
        no_script_errors(browser)
    finally:
        srv.shutdown()
        srv.server_close()
        p.stop()


@browser_only
def test_overview_refreshes_one_fetch_at_a_time(program, workdir, browser):
    p = Program(program, workdir).start()
    logged_in(browser, p)
    browser.get_log("performance")
    browser.refresh()
    wait(browser, lambda d: "群聊运行中心" in content_text(d), what="overview")
    browser.execute_script("""
        window.__dash = {max: 0, now: 0, count: 0};
        var real = window.fetch;
        window.fetch = function (u, o) {
          if (String(u).indexOf('/api/admin/dashboard') < 0) return real(u, o);
          var s = window.__dash; s.count++; s.now++; s.max = Math.max(s.max, s.now);
          return real(u, o).finally(function () { s.now--; });
        };""")
    time.sleep(5)
    stats = browser.execute_script("return window.__dash;")
    assert stats["count"] <= 3, stats  # every 2 s at most
    # At least every 2 s, too; a loaded machine may take longer to show it.
    wait(browser, lambda d: d.execute_script("return window.__dash.count;") >= 2,
         what="two overview refreshes")
    stats = browser.execute_script("return window.__dash;")
    assert stats["max"] == 1, stats
    assert "尚未连接Velmora NT 框架" in content_text(browser)
    ground = browser.execute_script("return getComputedStyle(document.body).backgroundColor;")
    assert ground == "rgb(6, 11, 20)"
    shots = os.path.join(os.environ.get("ZV_BUILD_DIR", str(workdir)), "console-ui-screenshots")
    os.makedirs(shots, exist_ok=True)
    browser.save_screenshot(os.path.join(shots, "overview.png"))
    no_script_errors(browser)
    p.stop()


@browser_only
def test_a_table_of_5000_rows_draws_and_filters_quickly(program, workdir, browser):
    p = Program(program, workdir).start()
    p.stop()
    doc = json.loads(settled_data(p.data_file).decode("utf-8"))
    rows = []
    for i in range(5000):
        rows.append({"id": f"{i:024x}", "module": "prompt-customization",
                     "values": {"command": f"指令{i}", "prompt": f"提示内容 {i} 号", "enabled": i % 2 == 0},
                     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"})
    doc["items"]["prompt-customization"] = rows
    p.data_file.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    p.start()
    logged_in(browser, p)
    elapsed = browser.execute_async_script(r"""
        var done = arguments[arguments.length - 1];
        sessionStorage.setItem('gm_active_module_scroll', '0');
        var box = document.getElementById('nav-search');
        box.value = '提示自定义'; box.dispatchEvent(new Event('input'));
        var a = document.querySelector('.nav-item[data-page="prompt-customization"]');
        var t0 = performance.now();
        a.click();
        (function poll() {
          var count = document.querySelector('#content .toolbar .count');
          var n = document.querySelectorAll('#content tbody tr:not(.empty)').length;
          var m = count && /共 (\d+) 条/.exec(count.textContent);
          if (m && Number(m[1]) >= 5000 && n > 0) {
            requestAnimationFrame(function () { setTimeout(function () {
              var total = performance.now() - t0;
              var net = performance.getEntriesByType('resource').filter(function (e) {
                return e.name.indexOf('/api/admin/modules/prompt-customization') >= 0; }).pop();
              done([total, net ? net.responseEnd - net.startTime : 0]);
            }, 0); });
          } else setTimeout(poll, 5);
        })();""")
    filtered = browser.execute_async_script("""
        var done = arguments[arguments.length - 1];
        var f = document.querySelector('#content .toolbar input');
        var t0 = performance.now();
        f.value = '4321 号'; f.dispatchEvent(new Event('input'));
        requestAnimationFrame(function () { setTimeout(function () {
          var shown = document.querySelectorAll('#content tbody tr:not(.empty)').length;
          done([performance.now() - t0, shown]);
        }, 0); });""")
    total, fetch = elapsed
    print(f"5000 rows: shown {total:.0f} ms after the click, of which {fetch:.0f} ms the server's answer; "
          f"filtered in {filtered[0]:.0f} ms")
    assert filtered[1] == 1
    # The page's own work, from the answer to the drawn table, and a
    # keystroke's filtering. The budget is a second on a quiet machine; the
    # bound here is loose so that a busy machine does not fail it, while a
    # table drawn row by row into the layout (tens of seconds) still does.
    assert total - fetch < 4000, elapsed
    assert filtered[0] < 2000, filtered
    p.stop()


def add_service(p, name):
    """A framework service row, through the console's API."""
    c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=10)
    try:
        c.request("POST", "/api/admin/login", body=json.dumps({"username": "admin", "password": p.admin_token}),
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        bearer = json.loads(r.read())["data"]["token"]
        c.request("POST", "/api/admin/modules/services/items",
                  body=json.dumps({"name": name, "host": "127.0.0.1", "port": 3001, "token": "service-token",
                                   "note": "笔记本上的第一个框架服务"}),
                  headers={"Content-Type": "application/json", "Authorization": "Bearer " + bearer})
        r = c.getresponse()
        assert r.status == 200, r.read()
        r.read()
    finally:
        c.close()


@browser_only
def test_the_service_tables_connect_button_is_in_sight_on_laptop_screens(program, workdir, browser):
    p = Program(program, workdir).start()
    add_service(p, "本机框架")
    logged_in(browser, p)
    go(browser, "services", "本机框架")
    for width, height in [(1366, 900), (1366, 768), (1280, 800), (1440, 900)]:
        browser.set_window_size(width, height)
        # Scrolled up or down only: the button's middle, brought into the
        # window, is the button itself, not a table column hidden to the
        # right of the table's box or of the window.
        seen = wait(browser, lambda d: d.execute_script("""
            var b = Array.prototype.filter.call(document.querySelectorAll('#content .row-actions button'),
              function (e) { return e.textContent.trim() === '连接'; })[0];
            if (!b) return null;
            var r = b.getBoundingClientRect();
            window.scrollBy(0, r.top + r.height / 2 - window.innerHeight / 2);
            r = b.getBoundingClientRect();
            var wrap = b.closest('.table-wrap');
            var hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return {inside: r.left >= 0 && r.right <= document.documentElement.clientWidth,
                    hit: !!hit && b.contains(hit), sideways: window.scrollX + wrap.scrollLeft,
                    right: Math.round(r.right), width: document.documentElement.clientWidth};
            """), what=f"the 连接 button at {width}x{height}")
        assert seen["inside"] and seen["hit"] and seen["sideways"] == 0, (width, height, seen)
    no_script_errors(browser)
    p.stop()


@browser_only
def test_overview_shows_a_failing_data_file_as_text(program, workdir, browser):
    """/api/health saying the data file cannot be written (its answer stubbed
    in the page: a full disk is another test's) puts a banner on the
    overview, with the cause as text."""
    p = Program(program, workdir).start()
    logged_in(browser, p)
    browser.execute_script("""
        var cause = arguments[0];
        var real = window.__realFetch = window.fetch;
        window.fetch = function (u, o) {
          if (String(u).indexOf('/api/health') < 0) return real(u, o);
          var body = {code: 0, message: 'ok', data: {status: 'degraded', data_file: {
            status: 'write_failing', error: cause, failures: 3, failing_since: '2026-01-01T00:00:00Z'}}};
          return Promise.resolve(new Response(JSON.stringify(body), {status: 200,
            headers: {'Content-Type': 'application/json'}}));
        };
        document.querySelector('.nav-item[data-page="dashboard"]').click();""", XSS_NAME + " 磁盘空间不足")
    wait(browser, lambda d: "数据文件写入失败" in content_text(d), what="the data file banner")
    text = content_text(browser)
    assert XSS_NAME + " 磁盘空间不足（连续失败 3 次）" in text, text
    assert browser.execute_script("return document.querySelectorAll('#content .store-degraded img').length;") == 0

    # Recovered with losses, read by the open page's refresh: that banner
    # replaces the other, its cause and file names as text.
    browser.execute_script("""
        var cause = arguments[0];
        window.fetch = function (u, o) {
          if (String(u).indexOf('/api/health') < 0) return window.__realFetch(u, o);
          var body = {code: 0, message: 'ok', data: {status: 'degraded', data_file: {
            status: 'recovered_with_losses', recovery: {losses: true, cause: cause, applied: 7, kept_aside: 2,
            kept_files: [cause + '.corrupt']}}}};
          return Promise.resolve(new Response(JSON.stringify(body), {status: 200,
            headers: {'Content-Type': 'application/json'}}));
        };""", XSS_NAME)
    wait(browser, lambda d: "群管数据已从损坏中恢复" in content_text(d), what="the recovery banner")
    text = content_text(browser)
    assert (XSS_NAME + "（已恢复 7 条修改，另存 2 条，保留文件：" + XSS_NAME + ".corrupt）") in text, text
    assert "数据文件写入失败" not in text, text
    assert browser.execute_script("return document.querySelectorAll('#content .store-recovered img').length;") == 0
    no_script_errors(browser)
    p.stop()


@browser_only
def test_the_open_overview_shows_and_clears_the_data_file_banner(program, workdir, browser):
    """The overview follows health while it stays open: a change the journal
    refuses (a file-size limit on the program) puts the banner up, a change
    taken again takes it down, without a reload."""
    p = Program(program, workdir).start()
    api = ConsoleApi(p.port, workdir)
    row = {"original_command": "禁言", "permission": "副群主", "enabled": True}
    rows = "/api/admin/modules/command-customization/items"
    status, body = api.call("POST", rows, {**row, "custom_command": "闭嘴甲"})
    assert status == 200, body
    # Written back: no whole write is due while the limit holds.
    settled_data(p.data_file)
    logged_in(browser, p)
    browser.execute_script("window.__samePage = true;")
    banner = "数据无法保存，修改被拒绝"
    assert banner not in content_text(browser)

    journal = p.data_file.with_name("suite.json.journal")
    limit = journal.stat().st_size if journal.exists() else 0
    resource.prlimit(p.run.proc.pid, resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    try:
        status, body = api.call("POST", rows, {**row, "custom_command": "闭嘴乙"})
        assert status == 500, body
        wait(browser, lambda d: banner in content_text(d), timeout=60, what="the banner of refused changes")
        assert "修改无法写入群管数据日志：文件写入失败（已拒绝 1 次）" in content_text(browser)
    finally:
        resource.prlimit(p.run.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    status, body = api.call("POST", rows, {**row, "custom_command": "闭嘴丙"})
    assert status == 200, body
    wait(browser, lambda d: not d.execute_script("return document.querySelectorAll('#content .store-degraded').length;"),
         timeout=60, what="the banner gone")
    assert banner not in content_text(browser)
    assert browser.execute_script("return window.__samePage === true;")
    no_script_errors(browser)
    p.stop()
