#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/test_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UpdaterTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& data, fs::perms mode = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << data;
    fs::permissions(p, mode);
    return p;
  }
  static ApplyTiming fast() {
    ApplyTiming t;
    t.initial_wait = milliseconds(0);
    t.retry_every = milliseconds(10);
    t.backup_limit = milliseconds(50);
    t.install_limit = milliseconds(50);
    return t;
  }
  base::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(UpdaterTest, RefusesBadTargetsAndDownloads) {
  const fs::path target = write("bin/prog", "old");
  const fs::path good = write("dl/new", "new");
  write("dl/empty", "");
  fs::create_directories(dir_ / "dl/dir");
  struct Case {
    std::string download, target, error;
  };
  const std::vector<Case> cases = {
      {good.string(), good.string(), "更新目标无效"},
      {good.string(), " " + good.string() + " ", "更新目标无效"},  // same after trimming
      {good.string(), "", "更新目标无效"},
      {good.string(), "/", "更新目标无效"},
      {(dir_ / "dl/missing").string(), target.string(), "已下载的更新包无效"},
      {(dir_ / "dl/empty").string(), target.string(), "已下载的更新包无效"},
      {(dir_ / "dl/dir").string(), target.string(), "已下载的更新包无效"},
  };
  for (const auto& c : cases) {
    auto st = ApplyWithTiming(c.download, c.target, "", true, fast());
    ASSERT_FALSE(st) << c.download << " -> " << c.target;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(readAll(target), "old");
  EXPECT_EQ(readAll(good), "new");
}

TEST_F(UpdaterTest, SystemdModeReplacesAndKeepsThePrevious) {
  const fs::path target = write("bin/prog", "old");
  write("bin/prog.previous", "older");
  const fs::path download = write("dl/new", "new");
  auto st = ApplyWithTiming(download.string(), target.string(), "", true, fast());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readAll(target), "new");
  EXPECT_EQ(readAll(dir_ / "bin/prog.previous"), "old");
  EXPECT_FALSE(fs::exists(download));
}

TEST_F(UpdaterTest, StartsTheNewProgramInItsDirectoryWithTheRestartConfig) {
  const fs::path target = write("bin/prog", "old");
  const fs::path out = dir_ / "ran.txt";
  const fs::path download = write("dl/new",
                                  "#!/bin/sh\n"
                                  "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                      out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() +
                                      "'\n",
                                  fs::perms::owner_all);
  auto st = ApplyWithTiming(download.string(), target.string(), "/etc/qq bot/config.json", false, fast());
  ASSERT_TRUE(st) << st.error().message();
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(readAll(out), (dir_ / "bin").string() + "\n-config\n/etc/qq bot/config.json\n");
  EXPECT_EQ(readAll(dir_ / "bin/prog.previous"), "old");
}

TEST_F(UpdaterTest, FailedStartRollsBack) {
  const fs::path target = write("bin/prog", "old", fs::perms::owner_all);
  const fs::path download = write("dl/new", "not a program");  // not executable
  auto st = ApplyWithTiming(download.string(), target.string(), "", false, fast());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("启动新版本并回滚: ", 0), 0u) << st.error().message();
  EXPECT_EQ(readAll(target), "old");
  EXPECT_FALSE(fs::exists(dir_ / "bin/prog.previous"));
}

TEST_F(UpdaterTest, MissingTargetFailsTheBackupAfterRetrying) {
  const fs::path download = write("dl/new", "new");
  const auto started = std::chrono::steady_clock::now();
  auto st = ApplyWithTiming(download.string(), (dir_ / "bin/absent").string(), "", true, fast());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("备份当前程序: ", 0), 0u) << st.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(40));
  EXPECT_EQ(readAll(download), "new");
}

TEST_F(UpdaterTest, CleanupRemovesOnlyHelperFiles) {
  const fs::path config = dir_ / "config.json";
  write("updates/update-helper-1.exe", "x");
  write("updates/update-helper-", "x");
  write("updates/keep-update-helper-2", "x");
  write("updates/release.zip", "x");
  fs::create_directories(dir_ / "updates/update-helper-dir");
  CleanupHelpers(config);
  EXPECT_FALSE(fs::exists(dir_ / "updates/update-helper-1.exe"));
  EXPECT_FALSE(fs::exists(dir_ / "updates/update-helper-"));
  EXPECT_TRUE(fs::exists(dir_ / "updates/keep-update-helper-2"));
  EXPECT_TRUE(fs::exists(dir_ / "updates/release.zip"));
  EXPECT_TRUE(fs::is_directory(dir_ / "updates/update-helper-dir"));
  CleanupHelpers(dir_ / "elsewhere" / "config.json");  // no updates directory: nothing happens
}

TEST_F(UpdaterTest, RunReturnsAtOnceWhenDisabledAndOtherwiseWithTheContext) {
  auto off = Manager::New(dir_ / "config.json", " 1.01 ", false, "", 60, false, nullptr, nullptr);
  EXPECT_EQ(off->CurrentVersion(), "1.01");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  off->Run(ctx);  // would hang if it waited

  auto on = Manager::New(dir_ / "config.json", "1.01", true, "https://u.example/updates/update-manifest.json", 60,
                         false, nullptr, nullptr);
  std::thread t([&, c = ctx] { on->Run(c); });
  std::this_thread::sleep_for(milliseconds(20));
  cancel();
  t.join();
}

}  // namespace
}  // namespace updater
