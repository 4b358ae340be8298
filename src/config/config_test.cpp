/*
 * Exercises reading, checking, saving and recovering config.json, plus the helpers for hosts,
 * scopes, credentials and paths. Decoding rules are tested on JSON text through decodeConfig,
 * without touching the disk. File behaviour runs in a TempDir, where the tests arrange
 * config.json, its .bak and its .corrupt copy, call Load, LoadOrCreate or Save, and compare the
 * bytes left behind. Error texts are compared whole or by a fixed prefix, so rewording a message
 * in the program means changing it here too.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "config/config_internal.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::writeFile;
using base::testing::readFile;
using base::testing::modeOf;
using internal::decodeConfig;

// Three tests compare a file with this text byte for byte, so a new field, a changed default or
// another field order in Config must be repeated here. The raw string begins at the brace and ends
// with one newline after the closing brace, just as a saved file does.
const char* kDefaultFile = R"({
  "sdk": {
    "host": "127.0.0.1",
    "port": 3001
  },
  "bot_uins": [],
  "super_admins": [],
  "enabled_groups": [],
  "command_prefix": "",
  "auto_approve": {
    "enabled": false,
    "group_ids": [],
    "reject_words": [],
    "reject_reason": "申请内容不符合入群要求",
    "approve_bot_invites": false
  },
  "welcome": {
    "enabled": false,
    "group_ids": [],
    "message": "欢迎 {at} 加入本群"
  },
  "moderation": {
    "enabled": false,
    "group_ids": [],
    "forbidden_words": [],
    "mute_duration_seconds": 600,
    "recall_message": true
  },
  "web_admin": {
    "enabled": true,
    "require_login": true,
    "host": "127.0.0.1",
    "port": 18082,
    "data_file": "data/suite.json"
  },
  "updates": {
    "enabled": true,
    "manifest_url": "https://update.zever-udizavaver.example/updates/update-manifest.json",
    "check_interval_minutes": 60,
    "auto_install": false
  },
  "log_level": "info"
}
)";

// The folder "sub" does not exist beforehand, so LoadOrCreate has to make it as well as the file.
TEST(ConfigFile, FirstStartWritesEveryKeyByteExactWithMode0600) {
  TempDir dir;
  fs::path path = dir.path() / "sub" / "config.json";
  auto r = LoadOrCreate(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(readFile(path), kDefaultFile);
  // File and folder are for their owner alone, because the config names admins and groups that
  // other local users need not read.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);

  // The second call finds the file it wrote itself, which also proves that the default text
  // decodes and validates.
  auto again = LoadOrCreate(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  // Nothing but config.json itself: no temporary or backup left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// Unknown keys are accepted on reading but do not survive a save, neither at the top level
// ("extra") nor inside a section ("note").
TEST(ConfigFile, SaveEscapesHtmlCharactersAndDropsUnknownKeys) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  writeFile(path, R"({"welcome": {"message": "a & <b>"}, "extra": 1, "sdk": {"port": 3002, "note": "x"}})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Welcome.Message, "a & <b>");
  ASSERT_TRUE(Save(path, *cfg));
  std::string text = readFile(path);
  EXPECT_NE(text.find(R"("message": "a \u0026 \u003cb\u003e")"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  // The escapes are ordinary JSON, so reading the file again must give back the plain characters.
  auto back = Load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Welcome.Message, "a & <b>");
  EXPECT_EQ(back->SDK.Port, 3002);
}

// Defaults are filled in only in memory. Load leaves a sparse but valid file as the operator wrote
// it, and with no write there is no .bak either.
TEST(ConfigDecode, PartialFileKeepsDefaultsAndIsNotRewritten) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  const std::string text = R"({"sdk": {"port": 3002}})";
  writeFile(path, text);
  auto cfg = Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SDK.Host, "127.0.0.1");
  EXPECT_EQ(cfg->SDK.Port, 3002);
  EXPECT_EQ(cfg->WebAdmin.Port, 18082);
  EXPECT_TRUE(cfg->Moderation.RecallMessage);
  EXPECT_EQ(readFile(path), text);
  EXPECT_FALSE(fs::exists(path.string() + ".bak"));
}

// Null means different things by type: a scalar such as message keeps its default, a list becomes
// empty, and a whole section such as web_admin keeps all its defaults.
TEST(ConfigDecode, KeysMatchWithoutCaseAndNullRules) {
  auto cfg = decodeConfig(R"({
    "SDK": {"Host": "example.org", "PORT": 4000},
    "Bot_UINs": ["12345"],
    "welcome": {"message": null, "group_ids": null, "enabled": null},
    "moderation": {"forbidden_words": ["x"], "mute_duration_seconds": null},
    "super_admins": [null, "54321"],
    "web_admin": null,
    "log_level": null
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SDK.Host, "example.org");
  EXPECT_EQ(cfg->SDK.Port, 4000);
  EXPECT_EQ(cfg->BotUINs, std::vector<std::string>{"12345"});
  EXPECT_EQ(cfg->Welcome.Message, "欢迎 {at} 加入本群");
  EXPECT_TRUE(cfg->Welcome.GroupIDs.empty());
  EXPECT_FALSE(cfg->Welcome.Enabled);
  EXPECT_EQ(cfg->Moderation.MuteDurationSec, 600);
  EXPECT_EQ(cfg->SuperAdmins, std::vector<std::string>{"54321"});  // null entry is "" and dropped
  EXPECT_TRUE(cfg->WebAdmin.Enabled);
  EXPECT_EQ(cfg->LogLevel, "info");

  auto emptied = decodeConfig(R"({"moderation": {"forbidden_words": null}})");
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->Moderation.ForbiddenWords.empty());
  // A bare null is accepted as a whole document, whereas the array in the next test is refused.
  EXPECT_TRUE(decodeConfig("null"));
}

// An integer must be written as one: 3001.0 and 3e3 are refused although their values are whole.
// 9223372036854775808 is one more than a signed 64-bit integer can hold. Strings are not converted
// to numbers or booleans, nor numbers to strings, and empty input or text after the closing brace
// is a syntax error.
TEST(ConfigDecode, WrongTypesFractionsAndSyntaxAreRefused) {
  const char* bad[] = {
      R"({"sdk": {"port": 3001.5}})",
      R"({"sdk": {"port": 3001.0}})",
      R"({"sdk": {"port": 3e3}})",
      R"({"sdk": {"port": 9223372036854775808}})",
      R"({"sdk": {"port": "3001"}})",
      R"({"sdk": "127.0.0.1"})",
      R"({"bot_uins": "12345"})",
      R"({"bot_uins": [12345]})",
      R"({"welcome": {"enabled": "true"}})",
      R"({"log_level": 1})",
      R"([])",
      R"({"sdk": {)",
      "",
      R"({} x)",
  };
  for (const char* text : bad) {
    auto cfg = decodeConfig(text);
    EXPECT_FALSE(cfg) << text;
  }
  // The message must carry the dotted key, so that the operator can find the wrong value.
  auto cfg = decodeConfig(R"({"sdk": {"port": 1.5}})");
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("sdk.port"), std::string::npos) << cfg.error().message();
}

// Normalising runs before validation, so values that would fail as written, such as a padded id or
// an upper-case log level, are accepted here.
TEST(ConfigNormalize, ListsAndWords) {
  auto cfg = decodeConfig(R"({
    "bot_uins": [" 12345 ", "12345", "", "99999"],
    "moderation": {"forbidden_words": ["Spam", "spam ", "广告", "ÄRGER"]},
    "log_level": "  WARN ",
    "command_prefix": "\u3000/ ",
    "updates": {"check_interval_minutes": 0}
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Trimming comes before the search for duplicates: " 12345 " and "12345" become one entry, and
  // the blank entry is dropped.
  EXPECT_EQ(cfg->BotUINs, (std::vector<std::string>{"12345", "99999"}));
  // Words are lower-cased beyond ASCII, stripped of duplicates and sorted. The input order was
  // spam, 广告, ÄRGER; in UTF-8 byte order ä (C3) comes before 广 (E5), so the last two change
  // places.
  EXPECT_EQ(cfg->Moderation.ForbiddenWords, (std::vector<std::string>{"spam", "ärger", "广告"}));
  EXPECT_EQ(cfg->LogLevel, "warn");
  // The prefix starts with U+3000, the ideographic space, which must be trimmed like a plain
  // blank.
  EXPECT_EQ(cfg->CommandPrefix, "/");
  // Zero stands for "not set" and becomes the default of 60, instead of failing the lower limit of
  // 15.
  EXPECT_EQ(cfg->Updates.CheckIntervalMinutes, 60);
}

// Many rows sit on the edge of a rule: an id of 12 digits passes and one of 13 fails, 65536 is one
// above the highest port, and 2592001 is one second more than 30 days. Sections that are switched
// off skip their checks, which is why web_admin may then hold port 0 and a host with a blank.
TEST(ConfigValidate, Messages) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {R"({"bot_uins": ["10001", "9999"]})", "bot_uins 包含无效 QQ/群号: 9999"},
      {R"({"super_admins": ["0123456"]})", "super_admins 包含无效 QQ/群号: 0123456"},
      {R"({"welcome": {"group_ids": ["1234567890123"]}})", "welcome.group_ids 包含无效 QQ/群号: 1234567890123"},
      {R"({"moderation": {"group_ids": ["+12345"]}})", "moderation.group_ids 包含无效 QQ/群号: +12345"},
      {R"({"auto_approve": {"group_ids": ["123456789012"]}})", nullptr},
      {R"({"log_level": "verbose"})", "log_level 仅支持 debug/info/warn/error"},
      {R"({"sdk": {"port": 0}})", "sdk.port 必须在 1-65535 之间"},
      {R"({"sdk": {"port": 65536}})", "sdk.port 必须在 1-65535 之间"},
      {R"({"sdk": {"host": ""}})", "sdk.host 无效"},
      {R"({"moderation": {"mute_duration_seconds": 2592001}})",
       "moderation.mute_duration_seconds 必须在 0-2592000 之间"},
      {R"({"moderation": {"mute_duration_seconds": -1}})", "moderation.mute_duration_seconds 必须在 0-2592000 之间"},
      {R"({"moderation": {"mute_duration_seconds": 0}})", nullptr},
      {R"({"web_admin": {"enabled": false, "data_file": "", "port": 0, "host": "a b"}})", nullptr},
      {R"({"web_admin": {"data_file": " "}})", "web_admin.data_file 不能为空"},
      {R"({"web_admin": {"port": 70000}})", "web_admin.port 必须在 1-65535 之间"},
      {R"({"web_admin": {"host": "x/y"}})", "web_admin.host 无效"},
      {R"({"updates": {"enabled": false, "manifest_url": "", "check_interval_minutes": 5}})", nullptr},
      {R"({"updates": {"check_interval_minutes": 5}})", "updates.check_interval_minutes 必须在 15-10080 之间"},
      {R"({"updates": {"check_interval_minutes": 10081}})", "updates.check_interval_minutes 必须在 15-10080 之间"},
      {R"({"updates": {"manifest_url": ""}})", "updates.manifest_url 必须是安全的 HTTPS 地址"},
      {R"({"updates": {"manifest_url": "http://a.example/m.json"}})", "updates.manifest_url 必须是安全的 HTTPS 地址"},
      {R"({"updates": {"manifest_url": "https://u@a.example/m.json"}})", "updates.manifest_url 必须是安全的 HTTPS 地址"},
      {R"({"updates": {"manifest_url": "https://a.example/m.json#x"}})", "updates.manifest_url 必须是安全的 HTTPS 地址"},
      {R"({"updates": {"manifest_url": "https:///m.json"}})", "updates.manifest_url 必须是安全的 HTTPS 地址"},
      {R"({"updates": {"manifest_url": "HTTPS://a.example:8443/m.json?x=1"}})", nullptr},
      // The first failing rule wins.
      {R"({"sdk": {"port": 0}, "log_level": "x"})", "sdk.port 必须在 1-65535 之间"},
  };
  for (const auto& c : cases) {
    auto cfg = decodeConfig(c.json);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(cfg) << c.json << ": " << cfg.error().message();
    } else {
      // This must be an ASSERT, since the next line reads the error, which exists only after a
      // failure. It also ends the test, so the rows after a wrongly accepted one do not run.
      ASSERT_FALSE(cfg) << c.json;
      EXPECT_EQ(cfg.error().message(), c.error) << c.json;
    }
  }
}

// IPv6 is accepted with or without brackets, and a name may end in a dot. Schemes, ports, paths,
// user parts, zone ids and underscores are refused.
TEST(ConfigHosts, ValidHostAndNormalize) {
  for (const char* good : {"[::1]", "::1", "example.org.", "a.b", "10.0.0.2", "localhost", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(internal::validHost(good)) << good;
  }
  for (const char* bad : {"ws://1.2.3.4", "1.2.3.4:3001", "host/path", "-a.example", "a-.example", "", "a..b",
                          "fe80::1%eth0", "a b", "user@host", "x_y.example"}) {
    EXPECT_FALSE(internal::validHost(bad)) << bad;
  }
  EXPECT_FALSE(internal::validHost(std::string("1.2.3.4\0x", 9)));
  // DNS allows at most 63 characters in a label, so 64 fails and 63 passes.
  EXPECT_FALSE(internal::validHost(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(internal::validHost(std::string(63, 'a') + ".example"));

  // The normalised host has neither blanks nor brackets; the URL builder puts brackets back for
  // IPv6.
  auto h = NormalizeSDKHost("  [::1] ");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "::1");
  auto bad = NormalizeSDKHost("ws://127.0.0.1:3001");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "框架地址必须是有效的 IP 或域名，不能包含 ws://、路径或端口");

  EXPECT_EQ(SDKWebSocketURL("::1", 3001), "ws://[::1]:3001/");
  EXPECT_EQ(SDKWebSocketURL(" 10.0.0.2 ", 80), "ws://10.0.0.2:80/");
  // A host that already has brackets must not get a second pair.
  EXPECT_EQ(SDKWebSocketURL("[::1]", 3001), "ws://[::1]:3001/");

  Config cfg;
  cfg.WebAdmin.Host = "::1";
  EXPECT_EQ(cfg.WebAddress(), "[::1]:18082");
  cfg.WebAdmin.Host = "0.0.0.0";
  cfg.WebAdmin.Port = 80;
  EXPECT_EQ(cfg.WebAddress(), "0.0.0.0:80");
  EXPECT_EQ(Config{}.SDKURL(), "ws://127.0.0.1:3001/");
}

// An empty list means no restriction, so any bot is enabled until BotUINs has an entry. After that
// ids are compared exactly: " 12345" does not match, as trimming belongs to decoding.
TEST(ConfigHelpers, ScopeCredentialsAndPaths) {
  Config cfg;
  EXPECT_TRUE(cfg.BotEnabled("1"));
  cfg.BotUINs = {"12345"};
  EXPECT_TRUE(cfg.BotEnabled("12345"));
  EXPECT_FALSE(cfg.BotEnabled(" 12345"));
  cfg.EnabledGroups = {"55555"};
  EXPECT_FALSE(cfg.GroupEnabled("66666"));
  // The first argument is the feature's switch. It wins over the list: switched off, even an empty
  // list lets nothing through.
  EXPECT_TRUE(InScope(true, {}, "1"));
  EXPECT_FALSE(InScope(false, {}, "1"));
  EXPECT_FALSE(InScope(true, {"2"}, "1"));

  // The environment belongs to the whole process, so the test clears the name first to see the
  // fallback "admin", and later removes what it set.
  unsetenv("ZEVER_UDIZAVAVER_ADMIN_USERNAME");
  setenv("ZEVER_UDIZAVAVER_ADMIN_PASSWORD", " pw ", 1);
  auto login = cfg.AdminCredentials();
  EXPECT_EQ(login.username, "admin");
  EXPECT_EQ(login.password, "pw");
  setenv("ZEVER_UDIZAVAVER_ADMIN_USERNAME", " root ", 1);
  EXPECT_EQ(cfg.AdminCredentials().username, "root");
  unsetenv("ZEVER_UDIZAVAVER_ADMIN_USERNAME");
  unsetenv("ZEVER_UDIZAVAVER_ADMIN_PASSWORD");

  setenv("VELMORA_PLUGIN_TOKEN", "  tok \n", 1);
  EXPECT_EQ(cfg.SDKToken(), "tok");
  unsetenv("VELMORA_PLUGIN_TOKEN");
  EXPECT_EQ(cfg.SDKToken(), "");

  // A relative path is joined to the base folder, and an absolute one ignores it. Both are then
  // tidied: "../d/./f" under /etc/zv climbs to /etc and ends as /etc/d/f.
  EXPECT_EQ(ResolvePath("/etc/zv", "data/suite.json"), fs::path("/etc/zv/data/suite.json"));
  EXPECT_EQ(ResolvePath("/etc/zv", "/var//lib/../x/"), fs::path("/var/x"));
  EXPECT_EQ(ResolvePath("/etc/zv", "../d/./f"), fs::path("/etc/d/f"));
}

// Recovery from config.json.bak.
class ConfigRecovery : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each has its own dir_ and starts
  // without any of the three files.
  fs::path path() const { return dir_.path() / "config.json"; }
  std::string bak() const { return path().string() + ".bak"; }
  std::string corrupt() const { return path().string() + ".corrupt"; }
  TempDir dir_;
};

// Valid, but not laid out as Save would write it. Finding these exact bytes in config.json shows
// that recovery copies the backup rather than encoding it anew.
const char* kGood = R"({"sdk": {"port": 4001}})";
const char* kBroken = R"({"sdk": {"port": )";

// The broken text is kept as .corrupt, replacing an older one, and the backup stays in place after
// it has been restored.
TEST_F(ConfigRecovery, BrokenFileWithGoodBackup) {
  writeFile(path(), kBroken);
  writeFile(bak(), kGood);
  writeFile(corrupt(), "older");
  auto cfg = Load(path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->SDK.Port, 4001);
  EXPECT_EQ(readFile(path()), kGood);
  EXPECT_EQ(readFile(corrupt()), kBroken);
  EXPECT_EQ(readFile(bak()), kGood);
  EXPECT_EQ(modeOf(path()), 0600u);
}

// This file is well-formed JSON and fails only in validation, yet it is set aside and replaced
// like an unreadable one.
TEST_F(ConfigRecovery, InvalidFileCountsAsBroken) {
  writeFile(path(), R"({"log_level": "verbose"})");
  writeFile(bak(), kGood);
  auto cfg = Load(path());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SDK.Port, 4001);
  EXPECT_TRUE(fs::exists(corrupt()));
}

// Restoring a backup does not count as creating, so created stays false. No .corrupt appears,
// because there was no broken file to keep.
TEST_F(ConfigRecovery, MissingFileWithGoodBackup) {
  writeFile(bak(), kGood);
  auto r = LoadOrCreate(path());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->config.SDK.Port, 4001);
  EXPECT_EQ(readFile(path()), kGood);
  EXPECT_FALSE(fs::exists(corrupt()));
}

// With nothing usable to restore, no file may be moved or overwritten, and the error reported is
// the parse error.
TEST_F(ConfigRecovery, BrokenFileAndBrokenBackupAreLeftAlone) {
  writeFile(path(), kBroken);
  writeFile(bak(), "also broken");
  auto cfg = Load(path());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("解析配置文件: ")) << cfg.error().message();
  EXPECT_EQ(readFile(path()), kBroken);
  EXPECT_EQ(readFile(bak()), "also broken");
  EXPECT_FALSE(fs::exists(corrupt()));
  // LoadOrCreate must not paper over a broken file with defaults.
  EXPECT_FALSE(LoadOrCreate(path()));
  EXPECT_EQ(readFile(path()), kBroken);
}

// Load only reports the missing file, with a kind callers can test for, while LoadOrCreate goes on
// to write the defaults. Doing so must not replace the unreadable backup.
TEST_F(ConfigRecovery, MissingFileTellsNotFoundAndKeepsBrokenBackup) {
  auto cfg = Load(path());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(base::ErrorKind::NotFound));
  EXPECT_TRUE(cfg.error().message().starts_with("配置文件不存在 " + path().string() + ": "));

  writeFile(bak(), "broken backup the operator may still want");
  auto r = LoadOrCreate(path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(readFile(path()), kDefaultFile);
  EXPECT_EQ(readFile(bak()), "broken backup the operator may still want");
}

// The first Save has no earlier file to keep. The second moves the default text to .bak, so the
// backup is one version behind.
TEST_F(ConfigRecovery, SaveKeepsPreviousVersionAsBackup) {
  Config cfg;
  ASSERT_TRUE(Save(path(), cfg));
  cfg.SDK.Port = 5000;
  ASSERT_TRUE(Save(path(), cfg));
  EXPECT_EQ(readFile(bak()), kDefaultFile);
  EXPECT_NE(readFile(path()).find("5000"), std::string::npos);

  // Save validates before it writes, so a refused config leaves the file with port 5000 untouched.
  cfg.SDK.Port = 0;
  auto st = Save(path(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sdk.port 必须在 1-65535 之间");
  EXPECT_NE(readFile(path()).find("5000"), std::string::npos);
}

TEST_F(ConfigRecovery, ReadAndWriteFailures) {
  fs::create_directory(path());  // a directory where the file should be
  auto cfg = Load(path());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("读取配置文件: ")) << cfg.error().message();

  // A plain file stands where the config folder should be, so Save fails at making the folder.
  writeFile(dir_.path() / "file", "x");
  auto st = Save(dir_.path() / "file" / "config.json", Config{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("创建配置目录: ")) << st.error().message();
}

}  // namespace
}  // namespace config
