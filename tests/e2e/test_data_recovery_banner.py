"""The overview's banners for damage a start found: one that cost no change
says what was found and the files kept, in plain words, without claiming
that content was lost (health's status stays "ok" meanwhile); a loss is
shown by the next start even when the start that found it was killed."""

from pathlib import Path

from test_console_ui import (XSS_NAME, Program, browser, browser_only, chromium, content_text,  # noqa: F401
                             logged_in, no_script_errors, wait)
from test_data_recovery import (HELD, LOST, check_cleared, flip, frames, seq_of, start_killed_after_its_summary,
                                written_then_journal_only)


@browser_only
def test_the_overview_says_a_recovery_that_cost_nothing(program, workdir, browser):  # noqa: F811
    p = Program(program, workdir).start()
    logged_in(browser, p)
    browser.execute_script("""
        var cause = arguments[0];
        var real = window.fetch;
        window.fetch = function (u, o) {
          if (String(u).indexOf('/api/health') < 0) return real(u, o);
          var body = {code: 0, message: 'ok', data: {status: 'ok', data_file: {
            status: 'recovered', recovery: {losses: false, cause: cause, applied: 20, kept_aside: 0,
            kept_files: ['suite.json.journal.corrupt']}}}};
          return Promise.resolve(new Response(JSON.stringify(body), {status: 200,
            headers: {'Content-Type': 'application/json'}}));
        };
        document.querySelector('.nav-item[data-page="dashboard"]').click();""", XSS_NAME)
    wait(browser, lambda d: "已完整恢复" in content_text(d), what="the recovery banner")
    text = content_text(browser)
    assert "没有修改丢失" in text, text
    assert (XSS_NAME + "（已从日志补回 20 条修改，损坏的文件已保留：suite.json.journal.corrupt）") in text, text
    assert "未能恢复" not in text and "另存" not in text, text
    assert browser.execute_script("return document.querySelectorAll('#content .store-recovered img').length;") == 0
    no_script_errors(browser)
    p.stop()


class Console:
    """What logged_in needs of a program started by test_data_recovery."""

    def __init__(self, d):
        self.port = d.run.port
        self.admin_token = (Path(d.workdir) / "admin.token").read_text().strip()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"


@browser_only
def test_the_overview_shows_a_loss_that_a_killed_start_found(program, workdir, browser):  # noqa: F811
    d, only = written_then_journal_only(program, workdir, HELD, LOST)
    journal = d.journal.read_bytes()
    records = [(o, s) for o, s, kind, body in frames(journal) if kind == b"R" and seq_of(body) in only]
    o, s = records[len(records) // 2]
    d.journal.write_bytes(flip(journal, o + s - 3))
    start_killed_after_its_summary(d)

    d.start()
    logged_in(browser, Console(d))
    wait(browser, lambda b: "有内容未能恢复" in content_text(b), what="the loss banner")
    text = content_text(browser)
    assert "日志中间的记录已损坏" in text and "suite.json.journal.corrupt" in text, text
    no_script_errors(browser)
    d.stop()

    # The overview has shown it: the next start reports none.
    d.start()
    check_cleared(d)
    d.stop()
