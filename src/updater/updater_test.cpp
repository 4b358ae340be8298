/*
 * Checks how releases are ordered, described by a manifest and put in place of the installed
 * program. The version, checksum and manifest tests feed tables and literal JSON to functions that
 * work on text alone. The ApplyTest cases use real files in a temporary directory, while a fake
 * clock moved by their own sleep function makes the waits pass at once. Only the start of a new
 * program is awaited in real time, as it is a separate process. Error texts are compared
 * literally, whole or by prefix, so rewording a message in the updater breaks these tests.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using base::testing::readFile;
using std::chrono::milliseconds;

TEST(VersionTest, CompareVersionsTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numeric parts compare as numbers, so 1.1 equals 1.01 and 1.10 beats 1.9. In the rc.2 row the
  // split stops at the part "01-rc", so both sides keep only the qualifier "rc" and tie. In the
  // beta-v2 row both qualifiers end in an ordinal, and 2 against 1 decides before the words beta
  // and rc are looked at.
  const Case cases[] = {
      {"1.02", "1.01", 1},
      {"v1.02", "1.02", 0},
      {"V1.02", "1.02", 0},
      {"1.1", "1.01", 0},
      {"1.10", "1.9", 1},
      {"1.01.0", "1.01", 0},
      {"1.01+build7", "1.01", 0},
      {"1.01", "1.01-beta", 1},
      {"1.01-RC", "1.01-beta", 1},
      {"1.01-beta10", "1.01-beta9", 1},
      {"1.01-beta-v2", "1.01-rc-v1", 1},
      {"1.01-rc.2", "1.01-rc.1", 0},
      {" v1.01 ", "1.01", 0},
      {"1.01", "1.02", -1},
      {"99999999999999999999", "9223372036854775807", 0},  // saturates
      {"1.0a", "1.0b", -1},                                 // qualifier right after the digits
      {"1.01-beta", "1.01-beta.7", 0},
      {"2", "1.99.99", 1},
      {"", "0", 0},
      {"1.01-rc007", "1.01-rc7", 0},  // digit runs ignore leading zeros
      {"1.01-v10", "1.01-v9", 1},     // ordinals compare as numbers
      {"1.01-xv2", "1.01-xv10", -1},  // not an ordinal ("v" inside a word): natural order
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign and leave a tie at 0, which catches a branch that
    // handles only one side.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VersionTest, SafeVersionAndPlatformNames) {
  EXPECT_EQ(safeVersion("v1.02 (beta)"), "v1.02beta");
  EXPECT_EQ(safeVersion(" v1.03_rc-1 "), "v1.03_rc-1");
  EXPECT_EQ(safeVersion("../../etc"), "....etc");
  // Nothing in these tags leaves a usable name. Blanks, slashes and non-ASCII bytes are dropped,
  // so "./" first becomes "." and then "release".
  for (const char* tag : {"", "   ", "版本", ".", "..", "/", "./"}) EXPECT_EQ(safeVersion(tag), "release") << tag;

  EXPECT_EQ(*PlatformAssetName("linux", "amd64"), "zever-udizavaver-linux-amd64");
  EXPECT_EQ(*PlatformAssetName("windows", "amd64"), "zever-udizavaver-windows-amd64.exe");
  auto bad = PlatformAssetName("linux", "arm64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "自动更新暂不支持 linux/arm64");
  // BuildArch is fixed at compile time, so this expectation holds for x86-64 builds; for another
  // architecture PlatformAssetName returns an error.
  EXPECT_EQ(*PlatformAssetName(BuildOS(), BuildArch()), "zever-udizavaver-linux-amd64");
}

TEST(VersionTest, ParseChecksumTable) {
  const std::string h1(64, 'a'), h2(64, 'b');
  const std::string upper = "ABCDEF" + std::string(58, '0');
  // For the Windows name the first line fails on its hash length, and the lonely field has no file
  // name beside it. The upper-case line matches once its "*" and CR are gone, its backslashes
  // count as slashes and only the last path part is compared. It therefore wins over the h1 line
  // after it.
  const std::string list = "\n" + std::string(63, 'c') +
                           "  zever-udizavaver-windows-amd64.exe\n" +  // 63 digits: skipped
                           "lonely-field\n" + upper + " *dist\\win\\zever-udizavaver-windows-amd64.exe\r\n" + h1 +
                           "  zever-udizavaver-windows-amd64.exe\n" + h2 + "  zever-udizavaver-linux-amd64\n" + h1 +
                           "  zever-udizavaver-linux-amd64\n" + std::string(64, 'z') + "  odd\n";
  auto win = ParseChecksum(list, "zever-udizavaver-windows-amd64.exe");
  EXPECT_TRUE(win.second);
  EXPECT_EQ(win.first, "abcdef" + std::string(58, '0'));  // lower case, first good line
  auto linux_ = ParseChecksum(list, "zever-udizavaver-linux-amd64");
  EXPECT_EQ(linux_.first, h2);  // listed twice: the first
  EXPECT_FALSE(ParseChecksum(list, "ZEVER-UDIZAVAVER-LINUX-AMD64").second);  // case matters
  EXPECT_FALSE(ParseChecksum(list, "odd").second);                           // not hexadecimal
  EXPECT_FALSE(ParseChecksum("", "x").second);
  // A line longer than 64 KiB ends the search.
  const std::string long_line = std::string(70000, 'x') + "\n" + h1 + "  late\n";
  EXPECT_FALSE(ParseChecksum(long_line, "late").second);
  // A tab separates fields as well as spaces do, and the directories before the name are ignored.
  EXPECT_TRUE(ParseChecksum(h1 + "\tsub/dir/late", "late").second);
}

TEST(ManifestTest, OriginAndResolution) {
  const std::string base = "https://u.example/updates/update-manifest.json";
  EXPECT_TRUE(sameOrigin(base, "HTTPS://U.EXAMPLE/other"));
  EXPECT_FALSE(sameOrigin(base, "https://u.example:443/updates/x"));  // the port as written
  EXPECT_FALSE(sameOrigin(base, "http://u.example/updates/x"));
  EXPECT_FALSE(sameOrigin(base, "https://localhost/updates/x"));
  // Equal strings are not enough: text that is not a URL has no origin, so it does not even match
  // itself.
  EXPECT_FALSE(sameOrigin("not a url", "not a url"));

  struct Case {
    const char* ref;
    const char* want;   // resolved; empty: an error
    const char* error;
  };
  // References resolve against the manifest's directory: from /updates/, "../dl/pkg" gives
  // /dl/pkg. User info and a fragment are refused with the same message as a foreign host,
  // although the host matches, while a space inside the address gives the separate invalid-address
  // message.
  const Case cases[] = {
      {"SHA256SUMS", "https://u.example/updates/SHA256SUMS", ""},
      {"../dl/pkg", "https://u.example/dl/pkg", ""},
      {"/abs/pkg?x=1", "https://u.example/abs/pkg?x=1", ""},
      {"  pkg  ", "https://u.example/updates/pkg", ""},
      {"", "https://u.example/updates/update-manifest.json", ""},  // the manifest itself
      {"//u.example/p", "https://u.example/p", ""},
      {"https://U.example/p", "https://U.example/p", ""},  // host case kept, origin ignores it
      {"https://other.example/p", "", "更新包必须来自同一服务器更新源"},
      {"//other.example/p", "", "更新包必须来自同一服务器更新源"},
      {"http://u.example/p", "", "更新包必须来自同一服务器更新源"},
      {"https://u.example:443/p", "", "更新包必须来自同一服务器更新源"},
      {"https://user:pw@u.example/p", "", "更新包必须来自同一服务器更新源"},
      {"pkg#frag", "", "更新包必须来自同一服务器更新源"},
      {"https://u.example/p q", "", "更新包地址无效"},
  };
  for (const auto& c : cases) {
    auto r = resolveSameOrigin(base, c.ref, "更新包");
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(r) << c.ref << " -> " << *r;
      // The label passed as the third argument opens the message, which tells the reader which
      // address was refused.
      EXPECT_EQ(r.error().message(), c.error) << c.ref;
    } else {
      ASSERT_TRUE(r) << c.ref << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.ref;
    }
  }
}

TEST(ManifestTest, DecodeAndResolveARelease) {
  // The unknown "extra" key and the text after the closing brace are both accepted, so only the
  // first JSON value counts.
  auto r = decodeRelease(R"({"tag_name":"v1.02","name":" N ","draft":false,"prerelease":true,
    "published_at":"2026-01-02T03:04:05Z","checksum_url":"SHA256SUMS","html_url":"",
    "assets":[{"name":"a","browser_download_url":"a","size":12},{"name":"b"}],"extra":[1]} trailing junk)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tag_name, "v1.02");
  EXPECT_TRUE(r->prerelease);
  ASSERT_TRUE(r->published_at);
  // Midnight UTC of that day is 1767312000, and 03:04:05 adds 11045 seconds.
  EXPECT_EQ(base::UnixSeconds(*r->published_at), 1767323045);
  ASSERT_EQ(r->assets.size(), 2u);
  EXPECT_EQ(r->assets[0].size, 12);
  ASSERT_TRUE(resolveRelease(*r, "https://u.example/updates/m.json"));
  EXPECT_EQ(r->checksum_url, "https://u.example/updates/SHA256SUMS");
  EXPECT_EQ(r->html_url, "");
  // The second asset has no address, and an empty reference resolves to the manifest itself. The
  // empty html_url is treated differently and stays empty.
  EXPECT_EQ(r->assets[1].browser_download_url, "https://u.example/updates/m.json");

  // The first failing address, in order, names its label.
  auto two = decodeRelease(R"({"tag_name":"1","checksum_url":"https://x.example/s","html_url":"https://x.example/h"})");
  ASSERT_TRUE(two);
  auto st = resolveRelease(*two, "https://u.example/m.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "校验文件必须来自同一服务器更新源");

  // Each of these must fail as a whole: no document, a wrong top-level type, wrongly typed fields,
  // a date that does not parse, a fractional size and a cut-off object.
  for (const char* bad : {"", "[1]", R"({"tag_name":5})", R"({"published_at":"yesterday"})",
                          R"({"assets":[{"size":1.5}]})", R"({"draft":"no"})", R"({"tag_name":"1")"}) {
    EXPECT_FALSE(decodeRelease(bad)) << bad;
  }
  // A JSON null decodes to a default release, so a successful decode does not prove that there is
  // a tag.
  auto null_doc = decodeRelease("null");
  ASSERT_TRUE(null_doc);
  EXPECT_EQ(null_doc->tag_name, "");
}

TEST(ManifestTest, StatusJSONKeepsTheKeyOrder) {
  Status s;
  s.current_version = "1.01";
  s.settings.ManifestURL = "https://u.example/updates/update-manifest.json";
  // Empty strings such as latest_version and last_error leave their keys out, while unset times
  // are still written, as year 1.
  EXPECT_EQ(StatusJSON(s),
            R"({"current_version":"1.01","available":false,"checking":false,"installing":false,)"
            R"("last_checked_at":"0001-01-01T00:00:00Z","published_at":"0001-01-01T00:00:00Z",)"
            R"("settings":{"enabled":true,"manifest_url":"https://u.example/updates/update-manifest.json",)"
            R"("check_interval_minutes":60,"auto_install":false}})");
  s.latest_version = "1.02";
  s.last_error = "e";
  s.release_name = "n";
  s.release_notes = "b";
  s.release_url = "https://u.example/r";
  s.last_checked_at = base::FromUnixSeconds(0);
  const std::string j = StatusJSON(s);
  // A missing key on the left makes find return npos, the largest value, so these lines also fail
  // when a field that is now set is not written.
  EXPECT_LT(j.find("\"latest_version\":\"1.02\""), j.find("\"available\""));
  EXPECT_LT(j.find("\"last_error\":\"e\""), j.find("\"release_name\":\"n\""));
  EXPECT_LT(j.find("\"release_url\""), j.find("\"published_at\""));
}

// A clock that only the sleeper moves: every wait of the hand-over is counted
// and passes at once.
struct VirtualTime {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1700000000));
  int sleeps = 0;
  ApplyTiming timing() {
    ApplyTiming t;
    t.clock = clock;
    // The lambda holds this, so the timing must not outlive its VirtualTime. Advancing the clock
    // that the timing also carries is what lets deadlines arrive; a sleep that only counted would
    // leave a retry loop without an end.
    t.sleep = [this](base::Nanos d) {
      ++sleeps;
      clock->Advance(d);
    };
    return t;
  }
};

class ApplyTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& data,
                 fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    base::testing::writeFile(p, data);
    // Set in full after the write, so the final mode does not depend on the umask. The default has
    // no execute bit.
    fs::permissions(p, mode);
    return p;
  }
  base::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialized in the order they are declared, and this one
  // reads tmp_.
  fs::path dir_ = tmp_.path();
  VirtualTime vt_;
};

TEST_F(ApplyTest, RefusesBadTargetsAndDownloads) {
  const fs::path target = write("bin/prog", "old");
  const fs::path good = write("dl/new", "new");
  write("dl/empty", "");
  fs::create_directories(dir_ / "dl/dir");
  struct Case {
    std::string download, target, error;
  };
  // The first four rows pair a good download with a bad target, the last three a bad download with
  // a good target, so each message has a single cause.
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
    auto st = ApplyWithTiming(c.download, c.target, "", true, vt_.timing());
    ASSERT_FALSE(st) << c.download << " -> " << c.target;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(readFile(good), "new");
  EXPECT_EQ(vt_.sleeps, 0);  // refused before the first wait
}

TEST_F(ApplyTest, SystemdModeSwapsAndKeepsThePrevious) {
  const fs::path target = write("bin/prog", "old");
  // A backup from an earlier update is already there. Only one generation is kept, so it must give
  // way to "old".
  write("bin/prog.previous", "older");
  const fs::path download = write("dl/new", "new");
  // The true argument is systemd mode: the files are swapped and nothing is started. The new
  // content is not a program, so trying to start it would fail as in FailedStartRollsBack.
  auto st = ApplyWithTiming(download.string(), target.string(), "", true, vt_.timing());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(dir_ / "bin/prog.previous"), "old");
  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(vt_.sleeps, 1);  // the initial wait only
  EXPECT_EQ(vt_.clock->Now(), base::FromUnixSeconds(1700000000) + milliseconds(1500));
}

TEST_F(ApplyTest, StartsTheNewProgramInItsDirectoryWithTheRestartConfig) {
  const fs::path target = write("bin/prog", "old");
  const fs::path out = dir_ / "ran.txt";
  // The script writes under a .tmp name and then renames, so a reader cannot see a half-written
  // ran.txt. Each argument gets its own line, which shows that the path with a space arrives as
  // one argument.
  const fs::path download = write("dl/new",
                                  "#!/bin/sh\n"
                                  "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                      out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() +
                                      "'\n",
                                  fs::perms::owner_all);
  auto st = ApplyWithTiming(download.string(), target.string(), "/etc/qq bot/config.json", false, vt_.timing());
  ASSERT_TRUE(st) << st.error().message();
  // The started script is another process: wait for all of its file.
  const std::string want = (dir_ / "bin").string() + "\n-config\n/etc/qq bot/config.json\n";
  Eventually([&] { return readFile(out) == want; });
  EXPECT_EQ(readFile(out), want);
  EXPECT_EQ(readFile(dir_ / "bin/prog.previous"), "old");
}

TEST_F(ApplyTest, FailedStartRollsBack) {
  const fs::path target = write("bin/prog", "old", fs::perms::owner_all);
  // Two files that cannot start: plain text without execute permission, and an executable script
  // whose interpreter does not exist. The second pass relies on the rollback of the first, since
  // the target is written only once, before the loop.
  for (std::string body : {"not a program", "#!/nonexistent/interpreter\n"}) {
    const fs::path download = write("dl/new", body, fs::perms::owner_all);
    if (body == "not a program") fs::permissions(download, fs::perms::owner_read | fs::perms::owner_write);
    auto st = ApplyWithTiming(download.string(), target.string(), "", false, vt_.timing());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("启动新版本并回滚: ", 0), 0u) << st.error().message();
    EXPECT_EQ(readFile(target), "old");
    // The rollback uses up the backup, so none may remain beside the restored program.
    EXPECT_FALSE(fs::exists(dir_ / "bin/prog.previous"));
  }
}

TEST_F(ApplyTest, MissingTargetRetriesOnTheClockUntilTheLimit) {
  const fs::path download = write("dl/new", "new");
  auto t = vt_.timing();
  // The target is absent, so every backup attempt fails and the time limit alone ends the loop.
  t.backup_limit = milliseconds(1000);
  t.retry_every = milliseconds(250);
  auto st = ApplyWithTiming(download.string(), (dir_ / "bin/absent").string(), "", true, t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("备份当前程序: ", 0), 0u) << st.error().message();
  // Attempts at 0, 250, 500, 750, 1000 ms after the initial wait, one more
  // at 1250 ms finds the deadline passed: 1 initial wait + 5 retry waits.
  EXPECT_EQ(vt_.sleeps, 6);
  // The failure comes before the swap, so the new file must still be there.
  EXPECT_EQ(readFile(download), "new");
}

TEST_F(ApplyTest, CleanupRemovesOnlyHelperFiles) {
  // This file is never created: its path only serves to find the updates directory beside it.
  const fs::path config = dir_ / "config.json";
  write("updates/update-helper-1.exe", "x");
  write("updates/update-helper-", "x");
  write("updates/keep-update-helper-2", "x");
  write("updates/release.zip", "x");
  fs::create_directories(dir_ / "updates/update-helper-dir");
  // A file goes when its name starts with "update-helper-", even with nothing after it. A
  // directory with that prefix stays.
  CleanupHelpers(config);
  EXPECT_FALSE(fs::exists(dir_ / "updates/update-helper-1.exe"));
  EXPECT_FALSE(fs::exists(dir_ / "updates/update-helper-"));
  EXPECT_TRUE(fs::exists(dir_ / "updates/keep-update-helper-2"));
  EXPECT_TRUE(fs::exists(dir_ / "updates/release.zip"));
  EXPECT_TRUE(fs::is_directory(dir_ / "updates/update-helper-dir"));
  CleanupHelpers(dir_ / "elsewhere" / "config.json");  // no updates directory: nothing happens
}

TEST_F(ApplyTest, CopyFileKeepsBytesAndMode) {
  // 3 MiB plus three bytes: a copy made in larger blocks ends on a short one, whose length must be
  // respected.
  const fs::path src = write("a", std::string(3 << 20, 'q') + "end");
  ASSERT_TRUE(copyFile(src, dir_ / "b", 0700));
  EXPECT_EQ(readFile(dir_ / "b"), readFile(src));
  EXPECT_EQ(base::testing::modeOf(dir_ / "b") & 0700, 0700u);
  auto missing = copyFile(dir_ / "nope", dir_ / "c", 0700);
  ASSERT_FALSE(missing);
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(dir_ / "c"));
}

}  // namespace
}  // namespace updater
