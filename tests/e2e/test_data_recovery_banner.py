"""The overview's banner for damage a start found that cost no change: it
says what was found and the files kept, in plain words, without claiming
that content was lost; health's status stays "ok" meanwhile."""

from test_console_ui import (XSS_NAME, Program, browser, browser_only, chromium, content_text,  # noqa: F401
                             logged_in, no_script_errors, wait)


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
