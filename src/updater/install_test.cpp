/*
 * Runs Manager::Install from manifest to helper launch against a test web server. A test publishes
 * a release as files, points a manager at the manifest, and judges the outcome by the returned
 * status and error, the files left under the configuration directory, the recorded commands and
 * the restart counter. Install launches no process here, because the fixture swaps the start
 * command for a recorder. The size and time limits are copied when manager() builds the
 * environment, so a test has to set them before that call.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_support.h"
#include "updater/testing_releases.h"
#include "updater/updater.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using base::testing::readFile;
using namespace std::chrono_literals;

// The asset name the manager has to find for its platform. The fixture sets neither os nor arch,
// so Manager::New falls back to the build's own values and the name matches on a Linux amd64
// build.
constexpr const char* kPackage = "zever-udizavaver-linux-amd64";

// One published release under www/<name>/.
struct Publication {
  // Newer than the 1.01 that manager() reports as running, so an untouched Publication can be
  // installed.
  std::string tag = "v1.02";
  std::string package = "#!/bin/sh\necho new version\n";
  std::string package_url = kPackage;  // relative to the manifest
  // The size claimed in the manifest, independent of the real package. The default 0 does not stop
  // an install, as the good case shows.
  int64_t declared_size = 0;
  std::string sums;                    // empty: the right one
  bool with_package_asset = true;
  bool with_sums_asset = true;
  std::string sums_url = "SHA256SUMS";
  int64_t sums_size = 0;
  // Written at the top level of the manifest, outside the assets array.
  std::string checksum_url;
};

// Keeps the program under prog/ and the configuration under cfg/ of one temporary tree. Downloads
// and helper copies land beside the configuration, which is why the file searches start there.
class InstallTest : public testing::UpdateServerTest {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "prog" / "zever-udizavaver";
    fs::create_directories(exe_.parent_path());
    // Old and new program differ in their text, so reading the file tells which one is in place.
    base::testing::writeFile(exe_, "#!/bin/sh\necho old version\n");
    fs::permissions(exe_, fs::perms::owner_all);
    config_ = dir_.path() / "cfg" / "config.json";
    fs::create_directories(config_.parent_path());
  }

  // Returns the manifest's address, ready for manager(). The package and SHA256SUMS files are
  // written in every case; switching an asset off merely drops its manifest entry. Values are
  // spliced into the JSON unescaped, so they must not contain quotes or backslashes.
  std::string publish(const std::string& name, const Publication& p) {
    put(name + "/" + kPackage, p.package);
    // The default digest is that of p.package. A test that points package_url at other content and
    // wants it to verify has to supply sums itself.
    put(name + "/SHA256SUMS", p.sums.empty() ? testing::sha256Hex(p.package) + "  " + kPackage + "\n" : p.sums);
    std::string assets;
    if (p.with_package_asset) {
      assets += R"({"name":")" + std::string(kPackage) + R"(","browser_download_url":")" + p.package_url +
                R"(","size":)" + std::to_string(p.declared_size) + "}";
    }
    if (p.with_sums_asset) {
      if (!assets.empty()) assets += ",";
      assets += R"({"name":"SHA256SUMS","browser_download_url":")" + p.sums_url + R"(","size":)" +
                std::to_string(p.sums_size) + "}";
    }
    return put(name + "/update-manifest.json", R"({"tag_name":")" + p.tag + R"(","checksum_url":")" +
                                                   p.checksum_url + R"(","assets":[)" + assets + "]}");
  }

  // The executable and startCommand callbacks hold this and read exe_, exe_error_ and start_error_
  // when called, so changing those later still takes effect. The manager must not call them after
  // the fixture is gone.
  std::shared_ptr<Manager> manager(const std::string& manifest_url) {
    Environment env;
    env.executable = [this]() -> base::Result<fs::path> {
      if (exe_error_) return base::Fail("no such program");
      return exe_;
    };
    env.startCommand = [this](const Command& cmd) -> base::Status {
      // Recorded before the simulated failure, so an empty commands_ proves that no start was even
      // attempted.
      commands_.push_back(cmd);
      if (start_error_) return base::Fail("exec format error");
      return base::Ok();
    };
    env.max_package_bytes = max_package_;
    env.request_timeout = request_timeout_;
    // No pause before the restart hook, so waiting on the counter is short.
    env.restart_delay = 0s;
    config::Updates s;
    s.ManifestURL = manifest_url;
    // The restart runs on a detached task that may outlive the test.
    return Manager::New(config_, "1.01", s, nullptr, [r = restarts_] { ++*r; }, env);
  }

  // Files whose name starts with prefix anywhere under the configuration directory.
  std::vector<fs::path> filesStarting(const std::string& prefix) const {
    std::vector<fs::path> out;
    // With an error_code the iterator's constructor yields an empty walk when the directory cannot
    // be opened, instead of throwing.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(config_.parent_path(), ec); it != fs::end(it); ++it) {
      // rfind with position 0 can match at the very start alone, which makes this a starts-with
      // test.
      if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
    }
    return out;
  }

  // Public: the failure table's set-up lambdas change them.
 public:
  base::testing::TempDir dir_;
  fs::path exe_, config_;
  bool exe_error_ = false;
  bool start_error_ = false;
  // 256 MiB, or 268435456 bytes; the limit tests lower it so that small bodies suffice.
  int64_t max_package_ = 256LL << 20;
  std::chrono::nanoseconds request_timeout_ = 45s;
  std::vector<Command> commands_;
  // The restart hook copies this pointer, so a restart that fires late still increments a live
  // counter.
  std::shared_ptr<std::atomic<int>> restarts_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(InstallTest, GoodInstallVerifiesAndLaunchesTheHelper) {
  Publication p;
  const std::string m = publish("good", p);
  auto mgr = manager(m);
  auto [status, err] = mgr->Install(base::Background());  // checks first: nothing was read yet
  // A base::Status is true on success, so err being true here means there was no error.
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_TRUE(status.installing);
  EXPECT_EQ(status.last_error, "");

  // Packages are stored as updates/<tag>/<asset name>.
  const fs::path package = config_.parent_path() / "updates" / "v1.02" / kPackage;
  EXPECT_EQ(readFile(package), p.package);
  EXPECT_EQ(base::testing::modeOf(package), 0700u);
  EXPECT_TRUE(filesStarting(".download-").empty());
  auto helpers = filesStarting("update-helper-");
  ASSERT_EQ(helpers.size(), 1u);
  // The helper is a byte copy of the current program under another name, which leaves the
  // program's own path free to be replaced.
  EXPECT_EQ(readFile(helpers[0]), readFile(exe_));
  // The process id is part of the helper's name; the trailing dash keeps id 12 from matching 123.
  EXPECT_EQ(helpers[0].filename().string().rfind("update-helper-" + std::to_string(::getpid()) + "-", 0), 0u);

  ASSERT_EQ(commands_.size(), 1u);
  const Command& cmd = commands_[0];
  EXPECT_EQ(cmd.program, helpers[0]);
  // Flags and values alternate, so indexes 1, 3 and 5 hold the package, the target and the
  // configuration. The hand-over below relies on that order.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-apply-update", package.string(), "-update-target", exe_.string(),
                                                "-restart-config", config_.string()}));
  EXPECT_EQ(cmd.dir, exe_.parent_path());
  // The hook runs on another task after Install has returned, so the count cannot be read straight
  // away.
  Eventually([&] { return *restarts_ != 0; });
  EXPECT_EQ(*restarts_, 1);

  // Installing stays set: a check or a second install is refused.
  auto [again, busy] = mgr->Install(base::Background());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "更新任务正在执行");

  // The hand-over with the helper's arguments puts the package in place and
  // starts it with the configuration.
  const fs::path out = dir_.path() / "ran.txt";
  // Replaces the stored package with a script that records its arguments. It writes to a .tmp name
  // and renames that, so ran.txt never appears half written.
  base::testing::writeFile(package, "#!/bin/sh\necho \"$@\" > '" + out.string() + ".tmp' && mv '" + out.string() +
                                        ".tmp' '" + out.string() + "'\n");
  ApplyTiming fast;
  // Nothing has to exit before this hand-over, so the initial wait can go.
  fast.initial_wait = 0ms;
  ASSERT_TRUE(ApplyWithTiming(cmd.args[1], cmd.args[3], cmd.args[5], false, fast));
  // Written by another process: wait for all of it.
  const std::string want = "-config " + config_.string() + "\n";
  Eventually([&] { return readFile(out) == want; });
  EXPECT_EQ(readFile(out), want);
  // The old program survives as .previous, and the package has been moved into place, not copied.
  EXPECT_EQ(readFile(exe_.string() + ".previous"), "#!/bin/sh\necho old version\n");
  EXPECT_FALSE(fs::exists(package));
}

// systemd sets INVOCATION_ID for the services it starts. Its presence during Install adds one flag
// after the usual six arguments.
TEST_F(InstallTest, UnderAServiceManagerTheHelperGetsTheSeventhArgument) {
  Publication p;
  p.with_sums_asset = false;
  p.checksum_url = "SHA256SUMS";  // used when no asset is named SHA256SUMS
  auto mgr = manager(publish("systemd", p));
  ::setenv("INVOCATION_ID", "0123abcd", 1);
  auto [status, err] = mgr->Install(base::Background());
  ::unsetenv("INVOCATION_ID");
  // The variable is already unset here, since a failing ASSERT leaves the test at once and would
  // otherwise leak it into later tests.
  ASSERT_TRUE(err) << err.error().message();
  ASSERT_EQ(commands_.size(), 1u);
  ASSERT_EQ(commands_[0].args.size(), 7u);
  EXPECT_EQ(commands_[0].args[6], "-systemd-update");
}

TEST_F(InstallTest, NothingNewerIsRefusedWithoutInstalling) {
  Publication p;
  // Equal to the running 1.01 once the leading v is ignored.
  p.tag = "v1.01";
  auto mgr = manager(publish("same", p));
  auto [status, err] = mgr->Install(base::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "当前已是最新版本");
  EXPECT_FALSE(status.installing);
  // Being up to date is a refusal, not a failure, so it is returned but not stored.
  EXPECT_EQ(status.last_error, "");
  EXPECT_TRUE(commands_.empty());
  EXPECT_FALSE(fs::exists(config_.parent_path() / "updates"));
}

// The limit also covers the SHA256SUMS download before the package and the
// package's headers, which must both arrive in time on a slow machine; the
// test server holds a stalled answer for 30 s.
constexpr auto kStallLimit = 10s;

// Each case spoils one aspect of an otherwise valid release, then Install must fail with the given
// text and leave the program untouched. The cases share one fixture, so the loop has to undo their
// changes.
TEST_F(InstallTest, FailureTable) {
  const std::string other = testing::sha256Hex("something else");
  struct Case {
    std::string name;
    std::function<void(Publication&, InstallTest&)> setup;
    std::string error;  // exact, or a prefix when it ends in ": "
    // Checked just when false: the failure must then come before the package is fetched. True
    // makes no claim.
    bool package_requested = true;
    bool package_kept = false;  // verified before the failing step
  };
  // The wronghash entry uses " *", the binary marker of sha256sum; quoting that digest in the
  // error shows the line was still parsed. Only noexe fails after verification, so it alone keeps
  // the package.
  const std::vector<Case> cases = {
      {"wronghash", [&](Publication& p, InstallTest&) { p.sums = other + " *" + kPackage + "\n"; },
       "更新包 SHA256 校验失败：期望 " + other + "，实际 " + testing::sha256Hex(Publication().package)},
      {"cut", [](Publication& p, InstallTest&) { p.package_url = "/__cut/200000"; }, "保存更新包: "},
      {"stall",  // the time limit covers the body
       [](Publication& p, InstallTest& t) {
         p.package_url = "/__stall/200000";
         t.request_timeout_ = kStallLimit;
       },
       "保存更新包: "},
      {"hang",  // no answer at all
       [](Publication& p, InstallTest& t) {
         p.package_url = "/__hang";
         t.request_timeout_ = kStallLimit;
       },
       "下载更新包: "},
      {"overlimit",
       [](Publication& p, InstallTest& t) {
         // One byte over the lowered limit. The message says 256 MiB all the same, because its
         // text does not follow the configured value.
         t.max_package_ = 1000;
         p.package = std::string(1001, 'x');
       },
       "更新包大小超过 256 MiB 限制"},
      {"overlimitchunked",
       [](Publication& p, InstallTest& t) {
         // A chunked answer carries no length up front, so the excess shows only while the body is
         // read.
         t.max_package_ = 1000;
         p.package_url = "/__chunked/1001";
       },
       "更新包大小超过 256 MiB 限制"},
      {"overdeclared",
       [](Publication& p, InstallTest& t) {
         // The manifest's claim of 1001 bytes is enough to refuse, before the package is
         // requested.
         t.max_package_ = 1000;
         p.declared_size = 1001;
       },
       "更新包大小超过 256 MiB 限制", false},
      {"pkg404", [](Publication& p, InstallTest&) { p.package_url = "/__status/404"; }, "下载更新包返回 HTTP 404"},
      {"pkgrefused",
       [](Publication& p, InstallTest&) { p.package_url = "https://127.0.0.1:1/" + std::string(kPackage); },
       "更新包必须来自同一服务器更新源", false},
      {"noasset", [](Publication& p, InstallTest&) { p.with_package_asset = false; },
       std::string("Release 缺少当前平台更新包 ") + kPackage, false},
      {"nosums", [](Publication& p, InstallTest&) { p.with_sums_asset = false; }, "Release 缺少 SHA256SUMS，已拒绝更新",
       false},
      {"notlisted", [&](Publication& p, InstallTest&) { p.sums = other + "  zever-udizavaver-windows-amd64.exe\n"; },
       std::string("SHA256SUMS 未包含 ") + kPackage, false},
      {"sums404", [](Publication& p, InstallTest&) { p.sums_url = "/__status/404"; }, "下载 SHA256SUMS: HTTP 404",
       false},
      {"sumsdeclared", [](Publication& p, InstallTest&) { p.sums_size = (1 << 20) + 1; },
       "下载 SHA256SUMS: 文件大小超过限制", false},
      {"sumslong", [](Publication& p, InstallTest&) { p.sums_url = "/__chunked/1048577"; },
       "下载 SHA256SUMS: 文件大小超过限制", false},
      {"noexe", [](Publication&, InstallTest& t) { t.exe_error_ = true; }, "定位当前程序: no such program", true, true},
  };
  const std::string exe_before = readFile(exe_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the fixture values that a setup may have changed. No case touches start_error_.
    exe_error_ = false;
    max_package_ = 256LL << 20;
    request_timeout_ = 45s;
    Publication p;
    // Has to run before manager(), which copies the limits, and before publish(), which writes p
    // out.
    c.setup(p, *this);
    auto mgr = manager(publish(c.name, p));
    auto [status, err] = mgr->Install(base::Background());
    ASSERT_FALSE(err);
    const std::string& msg = err.error().message();
    // An expected text ending in ": " is followed by the underlying error, whose wording is not
    // pinned here.
    if (c.error.size() > 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_FALSE(status.installing);
    EXPECT_EQ(readFile(exe_), exe_before);
    EXPECT_TRUE(filesStarting(".download-").empty());
    EXPECT_TRUE(filesStarting("update-helper-").empty());
    EXPECT_EQ(fs::exists(config_.parent_path() / "updates" / "v1.02" / kPackage), c.package_kept);
    // The cases share the tag v1.02, so a package left by one would be mistaken for the next
    // one's.
    fs::remove_all(config_.parent_path() / "updates");
    // A request may go to the published file or to a special server path. The case name in the
    // first keeps entries of earlier cases from matching.
    const bool requested = requests().find("GET /" + c.name + "/" + kPackage) != std::string::npos ||
                           requests().find("GET " + p.package_url) != std::string::npos;
    if (!c.package_requested) {
      EXPECT_FALSE(requested);
    }
  }
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(*restarts_, 0);
}

// A digest mismatch counts as an install failure, so its text is stored as well as returned.
TEST_F(InstallTest, LastErrorKeepsInstallFailuresButNotRefusals) {
  Publication p;
  p.sums = testing::sha256Hex("x") + "  " + kPackage + "\n";
  auto mgr = manager(publish("lasterror", p));
  auto [status, err] = mgr->Install(base::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(status.last_error, err.error().message());
  // A later Status() call shows the error lives in the manager, not just in the returned copy.
  EXPECT_EQ(mgr->Status().last_error, err.error().message());
}

// Counterpart of the overlimit cases: 1000 bytes pass a limit of 1000 where 1001 fail.
TEST_F(InstallTest, ExactlyTheLimitIsAccepted) {
  max_package_ = 1000;
  Publication p;
  p.package_url = "/__chunked/1000";
  // The server's generated body is a run of the letter a, so its digest can be computed here.
  p.sums = testing::sha256Hex(std::string(1000, 'a')) + "  " + kPackage + "\n";
  auto [status, err] = manager(publish("exact", p))->Install(base::Background());
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(readFile(config_.parent_path() / "updates" / "v1.02" / kPackage), std::string(1000, 'a'));
}

// Imitates a full disk with a file size limit: a 1 MiB package meets a cap of 64 KiB, so a write
// fails partway. The digest is correct, which leaves the write as the cause of failure.
TEST_F(InstallTest, AFullDiskLeavesNothingBehind) {
  Publication p;
  p.package_url = "/__len/1048576";
  p.sums = testing::sha256Hex(std::string(1048576, 'a')) + "  " + kPackage + "\n";
  auto mgr = manager(publish("fulldisk", p));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. Once ignored, the
  // write fails with EFBIG instead.
  auto prev = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering just the soft limit allows it to be raised again without privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto [status, err] = mgr->Install(base::Background());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prev);
  // The limit and the signal handler are process-wide, so both are restored before an assertion
  // can leave the test.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("保存更新包: write ", 0), 0u) << err.error().message();
  EXPECT_NE(err.error().message().find("file too large"), std::string::npos) << err.error().message();
  EXPECT_TRUE(filesStarting(".download-").empty());
  EXPECT_FALSE(status.installing);
}

TEST_F(InstallTest, AFailedHelperStartRemovesTheCopyAndKeepsThePackage) {
  start_error_ = true;
  auto mgr = manager(publish("nostart", Publication{}));
  auto [status, err] = mgr->Install(base::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "启动更新助手: exec format error");
  // Unlike after a successful launch, installing is cleared, so the manager is not left busy.
  EXPECT_FALSE(status.installing);
  EXPECT_EQ(status.last_error, "启动更新助手: exec format error");
  EXPECT_TRUE(filesStarting("update-helper-").empty());
  EXPECT_TRUE(fs::exists(config_.parent_path() / "updates" / "v1.02" / kPackage));
  EXPECT_EQ(*restarts_, 0);
}

// A rename cannot cross filesystems, so a package beside the configuration could not be moved onto
// a program elsewhere. Install has to notice this before launching the helper or restarting.
TEST_F(InstallTest, APackageOnAnotherFilesystemIsRefusedBeforeAnythingStops) {
  struct stat shm {}, here {};
  // Equal st_dev values mean one filesystem, where the situation cannot be set up.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second filesystem at /dev/shm";
  }
  // mkdtemp writes the generated name over the X characters, so this must be a writable array.
  char tmpl[] = "/dev/shm/zv-upd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "cannot write /dev/shm";
  const fs::path shm_dir = tmpl;
  // Only the program moves; the configuration and the downloads stay under dir_.
  exe_ = shm_dir / "zever-udizavaver";
  base::testing::writeFile(exe_, "old");
  auto [status, err] = manager(publish("otherfs", Publication{}))->Install(base::Background());
  std::error_code ec;
  // Read before the directory is removed, and removed before the assertions, so a failure leaves
  // nothing in /dev/shm.
  const std::string exe_after = readFile(exe_);
  fs::remove_all(shm_dir, ec);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "更新包与当前程序不在同一文件系统");
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(filesStarting("update-helper-").empty());
  EXPECT_EQ(exe_after, "old");
  EXPECT_EQ(*restarts_, 0);
}

}  // namespace
}  // namespace updater
