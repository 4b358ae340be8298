/*
 * Tests the manager's checking side: how a manifest becomes a status, which addresses and answers
 * are refused, how settings reach the configuration file, and when the periodic loop runs.
 * Manifests come from a test HTTPS server with special paths that redirect, hang or answer with a
 * chosen code, while a plain server covers unencrypted addresses. The tests of the schedule
 * replace clock and sleep, so simulated minutes pass at once. They detect a check by the log line
 * it writes on failure, and end the loop by cancelling its context from the log sink.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_support.h"
#include "updater/testing_releases.h"
#include "updater/updater.h"

namespace updater {
namespace {

using base::testing::Eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ManagerTest : public testing::UpdateServerTest {
 protected:
  // The version is padded with spaces so that the tests also cover trimming. The restart hook is
  // null because no test here gets as far as a restart.
  std::shared_ptr<Manager> manager(const std::string& manifest_url, Environment env = {}, bool enabled = true,
                                   base::LoggerPtr log = nullptr) {
    config::Updates s;
    s.Enabled = enabled;
    s.ManifestURL = manifest_url;
    return Manager::New(dir_.path() / "config.json", " 1.01 ", s, std::move(log), nullptr, std::move(env));
  }
  // The extra text follows the last field directly, so it has to begin with a comma. The padded
  // name and body and the relative html_url exercise trimming and address resolution.
  static std::string manifest(const std::string& tag, const std::string& extra = "") {
    return R"({"tag_name":")" + tag + R"(","name":" Release ","body":" notes ","html_url":"notes.html",)" +
           R"("published_at":"2026-03-01T08:00:00Z")" + extra + "}";
  }
  base::testing::TempDir dir_;
};

TEST_F(ManagerTest, AvailableReleaseFillsTheStatus) {
  // A prerelease is still offered, unlike a draft.
  const std::string m = put("avail/update-manifest.json", manifest("v1.02", R"(,"prerelease":true)"));
  ::setenv("ZEVER_UDIZAVAVER_UPDATE_TOKEN", "  tok-1  ", 1);
  auto mgr = manager(m);
  auto [status, err] = mgr->Check(base::Background());
  ::unsetenv("ZEVER_UDIZAVAVER_UPDATE_TOKEN");
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_TRUE(status.available);
  EXPECT_FALSE(status.checking);
  EXPECT_EQ(status.current_version, "1.01");
  EXPECT_EQ(status.latest_version, "v1.02");
  EXPECT_EQ(status.release_name, "Release");
  EXPECT_EQ(status.release_notes, "notes");
  // The relative notes.html resolves against the manifest's own directory.
  EXPECT_EQ(status.release_url, url("/avail/notes.html"));
  // Both optionals are dereferenced by this or later tests of the same values, so presence is
  // asserted before use.
  ASSERT_TRUE(status.published_at && status.last_checked_at);
  EXPECT_EQ(base::UnixSeconds(*status.published_at), 1772352000);
  // The token was set with spaces around it and must arrive trimmed in the bearer header.
  EXPECT_NE(requests().find("GET /avail/update-manifest.json auth=Bearer tok-1\n"), std::string::npos);
}

// Leading zeros and a trailing .0 do not count, so 1.1 and 1.01.0 equal the running 1.01, while
// 1.00 is older. The check itself succeeds each time and reports the tag as published.
TEST_F(ManagerTest, EqualVersionsAreNotOffered) {
  for (const char* tag : {"v1.01", "1.1", "1.01.0", "1.00"}) {
    const std::string m = put(std::string("eq/") + tag + ".json", manifest(tag));
    auto [status, err] = manager(m)->Check(base::Background());
    ASSERT_TRUE(err) << tag << ": " << err.error().message();
    EXPECT_FALSE(status.available) << tag;
    EXPECT_EQ(status.latest_version, tag);
  }
}

TEST_F(ManagerTest, FailedChecksTable) {
  // The version v9 would be offered, so the draft flag is what causes the refusal.
  put("fail/draft.json", manifest("v9", R"(,"draft":true)"));
  put("fail/notag.json", R"({"name":"x"})");
  put("fail/bad.json", "<html>");
  // The name localhost reaches the same server, but as a different host from the configured one,
  // so the asset counts as foreign.
  put("fail/otherasset.json",
      manifest("v9", R"(,"assets":[{"name":"a","browser_download_url":")" + server_->localhostBase() + R"(/a"}])"));
  // An address with credentials in it is refused under the same-server message.
  put("fail/userinfo.json", manifest("v9", R"(,"checksum_url":"https://u:p@127.0.0.1/x")"));
  const std::string local = server_->localhostBase();
  struct Case {
    std::string url;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // The redirect to localhost leads to the draft manifest, yet the expected error is about the
  // redirect, so the hop is judged before the content. A plain address gets its own message when
  // configured, but a general access error when reached by redirect. The 503 body is trimmed
  // before it is appended.
  const std::vector<Case> cases = {
      {url("/fail/draft.json"), "服务器更新清单没有可用的正式版本"},
      {url("/fail/notag.json"), "服务器更新清单没有可用的正式版本"},
      {url("/fail/missing.json"), "服务器尚未发布更新清单"},
      {url("/__status/503?body=%20busy%20"), "服务器更新源返回 HTTP 503: busy"},
      {url("/fail/bad.json"), "解析更新清单: "},
      {url("/__redirect?to=" + local + "/fail/draft.json"), "服务器更新清单发生了跨站跳转，已拒绝更新"},
      {url("/fail/otherasset.json"), "更新包必须来自同一服务器更新源"},
      {url("/fail/userinfo.json"), "校验文件必须来自同一服务器更新源"},
      {url("/__redirect?to=" + plain_->base() + "/fail/draft.json"), "访问服务器更新源: "},  // no plain hop
      {url("/__loop"), "访问服务器更新源: "},
      {plain_->base() + "/fail/draft.json", "服务器更新清单必须使用 HTTPS"},
      {"https://user@127.0.0.1/x.json", "服务器更新清单地址无效"},
      {"https://127.0.0.1/x.json#f", "服务器更新清单地址无效"},
      {"127.0.0.1/x.json", "服务器更新清单地址无效"},
      {"   ", "尚未配置服务器更新清单地址"},
  };
  for (const auto& c : cases) {
    // A new manager per case, so last_error cannot come from an earlier one.
    auto mgr = manager(c.url);
    auto [status, err] = mgr->Check(base::Background());
    ASSERT_FALSE(err) << c.url;
    const std::string& msg = err.error().message();
    // Same convention as above: only the fixed start is compared when an underlying error follows.
    if (c.error.size() > 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(msg.rfind(c.error, 0), 0u) << c.url << " gave " << msg;
    } else {
      EXPECT_EQ(msg, c.error) << c.url;
    }
    EXPECT_EQ(status.last_error, msg);
    // The time is recorded for failed checks too, even when the configured address is unusable.
    EXPECT_TRUE(status.last_checked_at.has_value());
    EXPECT_FALSE(status.checking);
  }
  // The redirect to localhost went there without the token (another host).
  ::setenv("ZEVER_UDIZAVAVER_UPDATE_TOKEN", "tok-2", 1);
  (void)manager(url("/__redirect?to=" + local + "/fail/draft.json?tokencheck"))->Check(base::Background());
  ::unsetenv("ZEVER_UDIZAVAVER_UPDATE_TOKEN");
  // The query tokencheck singles out this request from earlier ones for the same file; nothing
  // after auth= means no token was sent.
  EXPECT_NE(requests().find("GET /fail/draft.json?tokencheck auth=\n"), std::string::npos) << requests();

  // The disabled message wins over the draft one, so a direct Check also honours the switch.
  auto off = manager(url("/fail/draft.json"), {}, false);
  auto [st, err] = off->Check(base::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "在线更新已停用");
}

TEST_F(ManagerTest, SameOriginRedirectIsAcceptedAndAFailureKeepsTheLastRelease) {
  const std::string good = put("keep/m.json", manifest("v1.05"));
  auto mgr = manager(url("/__redirect?to=/keep/m.json"));
  auto [first, err1] = mgr->Check(base::Background());
  ASSERT_TRUE(err1) << err1.error().message();
  // Against the address the redirect led to, it would be /keep/notes.html.
  EXPECT_EQ(first.release_url, url("/notes.html"));  // resolved against the configured address

  // Removing the file turns the next answer into a 404 while the manager keeps its state.
  fs::remove(www_ / "keep/m.json");
  auto [second, err2] = mgr->Check(base::Background());
  ASSERT_FALSE(err2);
  EXPECT_EQ(second.last_error, "服务器尚未发布更新清单");
  // A failed check reports its error but does not withdraw the release found before.
  EXPECT_TRUE(second.available);
  EXPECT_EQ(second.latest_version, "v1.05");
  EXPECT_EQ(second.release_name, "Release");
  // Not strictly greater, since two quick checks may read the same clock value.
  EXPECT_GE(*second.last_checked_at, *first.last_checked_at);
  // A new check clears the old error when it starts.
  put("keep/m.json", manifest("v1.05"));
  auto [third, err3] = mgr->Check(base::Background());
  ASSERT_TRUE(err3);
  EXPECT_EQ(third.last_error, "");
}

// Pads the name so that the whole document, not just the field, is exactly 2097152 bytes long.
TEST_F(ManagerTest, ManifestIsReadUpToTwoMiB) {
  const std::string head = R"({"tag_name":"v2","name":")";
  const std::string tail = R"("})";
  const size_t limit = 2 * 1024 * 1024;
  std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), limit);
  auto [s1, e1] = manager(put("big/exact-only.json", exact))->Check(base::Background());
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_EQ(s1.latest_version, "v2");
  // With one byte more the closing brace falls outside the limit, so the failure is a parse error,
  // not a size error.
  std::string over = head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail;
  auto [s2, e2] = manager(put("big/over.json", over))->Check(base::Background());
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message().rfind("解析更新清单: ", 0), 0u) << e2.error().message();
}

// A path that never answers keeps the first check in flight until its context is cancelled.
TEST_F(ManagerTest, ASecondCheckIsRefusedWhileOneRuns) {
  auto mgr = manager(url("/__hang?busy"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is copied into a new name because C++17 lambdas cannot capture a structured
  // binding.
  std::thread t([&, c = ctx] { (void)mgr->Check(c); });
  // Without this wait the main thread's Check could get in first and hang on the same path.
  Eventually([&] { return mgr->Status().checking; });
  auto [status, err] = mgr->Check(base::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "更新任务正在执行");
  EXPECT_TRUE(status.checking);
  EXPECT_EQ(status.last_error, "");  // the refusal is only returned
  // The checking flag keeps out installs as well as checks.
  auto [installing, install_err] = mgr->Install(base::Background());
  ASSERT_FALSE(install_err);
  EXPECT_EQ(install_err.error().message(), "更新任务正在执行");
  // Ends the hanging request, so the join below can return.
  cancel();
  t.join();
  EXPECT_FALSE(mgr->Status().checking);
}

TEST_F(ManagerTest, UpdateSettingsRewritesConfigJSON) {
  const fs::path cfg_path = dir_.path() / "config.json";
  config::Config cfg;
  // Belongs to another section and serves to show that the save keeps it.
  cfg.CommandPrefix = "/";
  // The file must exist beforehand, because UpdateSettings loads it before changing it.
  ASSERT_TRUE(config::Save(cfg_path, cfg));
  auto mgr = manager("https://old.example/updates/update-manifest.json");

  config::Updates next;
  next.Enabled = true;
  next.ManifestURL = "  https://new.example/updates/update-manifest.json ";
  next.CheckIntervalMinutes = 0;  // normalised to 60
  next.AutoInstall = true;
  auto [status, err] = mgr->UpdateSettings(next);
  ASSERT_TRUE(err) << err.error().message();
  // The returned status shows the trimmed address and the normalised interval, not the values
  // passed in.
  EXPECT_EQ(status.settings.ManifestURL, "https://new.example/updates/update-manifest.json");
  EXPECT_EQ(status.settings.CheckIntervalMinutes, 60);
  EXPECT_TRUE(status.settings.AutoInstall);
  auto reread = config::Load(cfg_path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Updates.ManifestURL, "https://new.example/updates/update-manifest.json");
  EXPECT_EQ(reread->CommandPrefix, "/");  // other sections kept
  EXPECT_EQ(mgr->Status().settings.ManifestURL, "https://new.example/updates/update-manifest.json");

  const std::string before = base::testing::readFile(cfg_path);
  config::Updates bad;
  bad.Enabled = true;  // what the console sends for a body with only "enabled"
  bad.ManifestURL = "";
  bad.CheckIntervalMinutes = 0;
  // An enabled updater without an address is invalid. The refusal must leave both the manager's
  // settings and the file's bytes as they were.
  auto [unchanged, refused] = mgr->UpdateSettings(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "updates.manifest_url 必须是安全的 HTTPS 地址");
  EXPECT_EQ(unchanged.settings.ManifestURL, "https://new.example/updates/update-manifest.json");
  EXPECT_EQ(base::testing::readFile(cfg_path), before);
}

// Run on a fake clock: the sleeper moves the clock instead of waiting, and the
// log sink records when each check ran.
struct RunHarness {
  // The same start value is subtracted in logger() to get minutes, so the two have to stay equal.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1700000000));
  std::vector<int64_t> check_minutes;  // minutes after the start
  std::vector<base::Nanos> waits;
  std::function<void(size_t)> during_check;  // runs inside the n-th check
  // Number of checks after which the log sink cancels the loop.
  size_t stop_after = 4;
  // Has to be set before Run, because the sink calls it.
  base::CancelFunc cancel;

  // The returned logger and the sleeper from env() hold this, so the harness must outlive the
  // manager.
  base::LoggerPtr logger() {
    return std::make_shared<base::Logger>(base::LogLevel::Debug, [this](std::string_view line) {
      // Only failed checks are counted, so the tests use a manifest address that does not exist.
      if (line.find("检查程序更新失败") == std::string_view::npos) return;
      check_minutes.push_back((clock->Now() - base::FromUnixSeconds(1700000000)) / std::chrono::minutes(1));
      // Called before guardedCheck returns, so time added here counts as part of the check.
      if (during_check) during_check(check_minutes.size());
      if (check_minutes.size() >= stop_after) cancel();
    });
  }
  Environment env() {
    Environment e;
    e.clock = clock;
    // Moves the clock by the full wait, then reports whether the context is still live, as Run
    // expects.
    e.sleep = [this](const base::ContextPtr& ctx, base::Nanos d) {
      waits.push_back(d);
      clock->Advance(d);
      return !ctx->Done();
    };
    return e;
  }
};

TEST_F(ManagerTest, RunChecksAtOnceThenOncePerInterval) {
  struct Case {
    int64_t interval;
    std::vector<int64_t> want;
  };
  // An interval of 5 is raised to the minimum of 15, hence 0, 15, 30, 45, whereas 20 is used as
  // given.
  for (const Case& c : {Case{20, {0, 20, 40, 60}}, Case{5, {0, 15, 30, 45}}}) {
    RunHarness h;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    h.cancel = cancel;
    // Enabled is left at its default, which has to be true for Run to check at all.
    config::Updates s;
    s.ManifestURL = url("/run/missing.json");
    s.CheckIntervalMinutes = c.interval;
    auto mgr = Manager::New(dir_.path() / "config.json", "1.01", s, h.logger(), nullptr, h.env());
    mgr->Run(ctx);  // returns once the sink has cancelled after four checks
    EXPECT_EQ(h.check_minutes, c.want) << c.interval;
  }
}

TEST_F(ManagerTest, RunNeverOverlapsAndDropsTicksMissedDuringALongCheck) {
  RunHarness h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  h.cancel = cancel;
  // The first check lasts 50 minutes: the tick at 20 waits for it, 40 is dropped.
  h.during_check = [&](size_t n) {
    // Leaves the clock at minute 50 when the first check ends.
    if (n == 1) h.clock->Advance(50min);
  };
  config::Updates s;
  s.ManifestURL = url("/run/missing.json");
  s.CheckIntervalMinutes = 20;
  auto mgr = Manager::New(dir_.path() / "config.json", "1.01", s, h.logger(), nullptr, h.env());
  mgr->Run(ctx);
  // The late check does not shift the schedule: after 50 the loop returns to multiples of 20.
  EXPECT_EQ(h.check_minutes, (std::vector<int64_t>{0, 50, 60, 80}));
}

TEST_F(ManagerTest, APanicInACheckIsContainedAndLoggedWithAStack) {
  RunHarness h;
  auto [ctx, cancel_fn] = base::WithCancel(base::Background());
  // A plain copy, since the lambda below cannot capture the structured binding.
  base::CancelFunc cancel = cancel_fn;
  std::vector<std::string> contained;
  auto log = std::make_shared<base::Logger>(base::LogLevel::Debug, [&](std::string_view line) {
    // The containment message passes through this same sink. It lacks the failure text, so it is
    // recorded without throwing again.
    if (line.find("在线更新任务异常，已隔离") != std::string_view::npos) contained.emplace_back(line);
    if (line.find("检查程序更新失败") == std::string_view::npos) return;
    // Cancelled before the throw, so Run ends once the exception has been contained.
    cancel();
    throw 7;  // not a std::exception
  });
  config::Updates s;
  s.ManifestURL = url("/run/missing.json");
  auto mgr = Manager::New(dir_.path() / "config.json", "1.01", s, log, nullptr, h.env());
  mgr->Run(ctx);
  ASSERT_EQ(contained.size(), 1u);
  EXPECT_NE(contained[0].find("level=ERROR"), std::string::npos) << contained[0];
  EXPECT_NE(contained[0].find("panic=\"unknown exception\""), std::string::npos) << contained[0];
  const size_t stack = contained[0].find(" stack=");
  ASSERT_NE(stack, std::string::npos) << contained[0];
  // Longer than an empty quoted stack would be, so some stack text was logged.
  EXPECT_GT(contained[0].size(), stack + std::string(" stack=\"\"\n").size()) << contained[0];
  EXPECT_EQ(mgr->Status().last_error, "在线更新任务异常: unknown exception");
  // A flag left set would make every later check report busy.
  EXPECT_FALSE(mgr->Status().checking);
}

TEST_F(ManagerTest, RunReturnsAtOnceWhenDisabledOrCancelled) {
  RunHarness h;
  auto off = manager(url("/run/missing.json"), h.env(), false);
  // This context is never cancelled, so returning depends on the disabled setting alone.
  off->Run(base::Background());  // would never return if it ran
  EXPECT_TRUE(h.waits.empty());

  // Run looks at the context after the first check, so one check still happens even though it is
  // already cancelled.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto on = manager(url("/run/missing.json"));
  on->Run(ctx);  // the first check fails at once with the context's error
  EXPECT_EQ(on->Status().last_error.rfind("访问服务器更新源: ", 0), 0u) << on->Status().last_error;
}

}  // namespace
}  // namespace updater
