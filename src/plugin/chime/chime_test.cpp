/*
 * Checks the hourly chime and the voice commands, from pure parsing helpers up to whole scans run
 * against a scripted framework. The plain tests call one function over a table of cases, while the
 * ChimeTest ones drive command handlers or scans and then read the recorded framework calls, the
 * stored settings and the log. Time is supplied by the tests: a scan gets its moment as an
 * argument, and delays and retry pauses run on the fixture's clock. Many checks depend on the
 * order of earlier steps in the same test, since calls and settings pile up until it ends.
 */
#include "plugin/chime/links.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/chime/local.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/services/group_record.h"
#include "plugin/services/speech_stats.h"
#include "plugin/services/voice_send.h"
#include "sdk/client.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::chime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBot = "10001";
constexpr const char* kBot2 = "10002";
// The scripted get_group_list answer in SetUp repeats this id as the number 20002, so the two must
// change together.
constexpr const char* kGroup = "20002";

// Local wall-clock time of today's date in the test's zone.
base::SystemTime localAt(int hour, int minute, int second = 0) {
  std::tm parts{};
  // The date is fixed at 15 January 2027, as tm_year counts from 1900 and tm_mon from 0; only the
  // time of day varies.
  parts.tm_year = 2027 - 1900;
  parts.tm_mon = 0;
  parts.tm_mday = 15;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value lets mktime work out itself whether daylight saving time applies.
  parts.tm_isdst = -1;
  return base::FromUnixSeconds(static_cast<int64_t>(std::mktime(&parts)));
}

// Sets a variable, or removes it when value is null, and puts the earlier state back on
// destruction, including "was not set". The name is kept as a bare pointer and must outlive the
// guard. Two guards on one name unwind correctly because locals are destroyed in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may no longer hold
    // once setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The ending is judged on the last path segment, without case, outer blanks, query or fragment:
// "a.MP3?sig=1" counts, while "play?file=a.mp3" does not, as its only ending sits in the query.
TEST(AudioResource, ExtensionsOfPathsAndAddresses) {
  struct Case {
    const char* text;
    bool audio;
  } cases[] = {
      {"/v/a.mp3", true},
      {" /v/A.WAV ", true},
      {"https://x.test/a.MP3?sig=1", true},
      {"https://x.test/play?file=a.mp3", false},
      {"https://x.test/a.mp3#frag", true},
      {"/v/a.mp3.txt", false},
      {"/v.mp3/readme", false},
      {"C:\\voice\\b.silk", true},
      {"a.opus", true},
      {"a.m4a", true},
      {"a.flac", true},
      {"a.amr", true},
      {"a.aac", true},
      {"a.ogg", true},
      {"", false},
      {"   ", false},
      {"mp3", false},
      {"/v/a.", false},
      {"/v/a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(services::isAudioResource(c.text), c.audio) << c.text;
}

// Hours come back sorted, without duplicates or leading zeros: "3，1，3" gives 1 and 3. A dash
// separates and is no sign, so "-1" means 1, while a tab is not accepted as a separator. Blank
// input or a lone "+" gets the usage text, but separators alone get the request for at least one
// hour.
TEST(RestHours, Parse) {
  struct Case {
    const char* text;
    std::vector<std::string> hours;
    const char* error;
  } cases[] = {
      {"12-13-14-", {"12", "13", "14"}, ""},
      {"3，1，3", {"1", "3"}, ""},
      {"08", {"8"}, ""},
      {"-1", {"1"}, ""},
      {"+0 23；5", {"0", "5", "23"}, ""},
      {"000000000000007", {"7"}, ""},
      {"24", {}, "休息小时只能填写 0 到 23，例如：12-13-14-"},
      {"abc", {}, "休息小时只能填写 0 到 23，例如：12-13-14-"},
      {"1\t2", {}, "休息小时只能填写 0 到 23，例如：12-13-14-"},
      {"-，;", {}, "请至少填写一个休息小时"},
      {"  ", {}, "格式：设置休息小时+12-13-14-，或设置休息小时+关闭"},
      {"+", {}, "格式：设置休息小时+12-13-14-，或设置休息小时+关闭"},
  };
  for (const auto& c : cases) {
    auto r = parseRestHours(c.text);
    // An empty error text marks a case that must parse; otherwise the message has to match
    // exactly.
    if (*c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.hours) << c.text;
    }
  }
}

// The address is the base without trailing slashes, then the fixed path and the hour in two
// digits, so hour 7 ends in 07.mp3. The scheme is lowered while the host keeps its case, and a
// base without an http(s) scheme or a host is refused.
TEST(HourlyVoiceAddress, Forms) {
  // Removed so that a value set on the machine cannot stand in for the blank base that must be
  // refused.
  ScopedEnv env("ZEVER_UDIZAVAVER_PUBLIC_URL", nullptr);
  struct Case {
    const char* base;
    int hour;
    const char* address;  // empty: refused
  } cases[] = {
      {"https://bot.test", 7, "https://bot.test/api/public/hourly-voice/07.mp3"},
      {"https://bot.test:8443/qun///", 23, "https://bot.test:8443/qun/api/public/hourly-voice/23.mp3"},
      {"  HTTP://Bot.Test/ ", 0, "http://Bot.Test/api/public/hourly-voice/00.mp3"},
      {"ftp://bot.test", 7, ""},
      {"https://", 7, ""},
      {"https:///path", 7, ""},
      {"bot.test", 7, ""},
      {"", 7, ""},
  };
  for (const auto& c : cases) {
    auto r = builtInHourlyVoiceResource(c.hour, {c.base});
    if (*c.address) {
      ASSERT_TRUE(r) << c.base;
      EXPECT_EQ(*r, c.address);
    } else {
      ASSERT_FALSE(r) << c.base;
      EXPECT_TRUE(r.error().message().starts_with("请先在网页“语音报时”填写插件公网地址（例如 https://"))
          << r.error().message();
    }
  }
  EXPECT_FALSE(builtInHourlyVoiceResource(7, {}));
  // The variable steps in only when the given base is blank, and its own blanks and trailing slash
  // are dropped too; a usable base passed in wins over it.
  ScopedEnv set("ZEVER_UDIZAVAVER_PUBLIC_URL", " https://env.test/ ");
  EXPECT_EQ(*builtInHourlyVoiceResource(7, {" "}), "https://env.test/api/public/hourly-voice/07.mp3");
  EXPECT_EQ(*builtInHourlyVoiceResource(7, {"https://own.test"}), "https://own.test/api/public/hourly-voice/07.mp3");
}

// The Unavailable kind alone proves nothing: a connection closed before the result may have
// delivered the message already, and sending again could post it twice. Only the NotSentError mark
// says that nothing went out.
TEST(FailedBeforeWrite, OnlyErrorsTheClientMarkedUnsent) {
  EXPECT_TRUE(failedBeforeWrite(sdk::NotSentError::Mark(base::Error("SDK 未连接", base::ErrorKind::Unavailable))));
  EXPECT_FALSE(failedBeforeWrite(base::Error("SDK 未连接", base::ErrorKind::Unavailable)));
  EXPECT_FALSE(failedBeforeWrite(base::Error("调用 SDK action send_group_msg: connection closed before action result",
                                             base::ErrorKind::Unavailable)));
  EXPECT_FALSE(failedBeforeWrite(base::Error("send_group_msg: 禁止发言", base::ErrorKind::ActionRejected)));
}

// Starts each test with one managed group, one enabled bot and a framework that accepts sends,
// uploads and list reads. Tests then replace single answers to bring about a failure.
class ChimeTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    addRecord(kGroup, {kBot});
    // These two numbers come back as MsgSeq and MsgRandom in AVoiceIsCountedAndRecalledOnce.
    fw_->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
    fw_->Answer("upload_group_voice", {{"type", "voice"}, {"data", {{"file_id", "v-1"}}}});
    fw_->Answer("get_group_list", json::array({{{"group_id", 20002}, {"group_name", "测试群"}}}));
  }
  // Each listed bot gets its own enabled flag, which is what ScanWindowHoursAndRestHours later
  // turns off. The owner is the same user that groupEvent sends from.
  void addRecord(const std::string& group, std::vector<std::string> bots) {
    json accounts = json::object();
    for (const auto& b : bots) accounts[b] = {{"enabled", true}};
    addRow("group-authorizations", {{"group_id", group},
                                    {"owner_qq", "31000"},
                                    {"initialized", true},
                                    {"member_role_mapping_version", 2},
                                    {"enabled", true},
                                    {"account_group_settings", accounts}});
  }
  // Merges the given keys into the module, so settings from earlier in a test stay unless named
  // again. A failed ASSERT here ends only this helper, not the calling test.
  void setModule(std::string_view module, json values, const char* bot = kBot, const char* group = kGroup) {
    ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, bot, group, module, [&](json& o) {
      for (auto& [k, v] : values.items()) o[k] = v;
    }));
  }
  json module(std::string_view name) { return services::groupModuleSettingsFor(*m_, kBot, kGroup, name); }
  sdk::Event groupEvent() { return sdk::testing::GroupMessage(kBot, kGroup).from("31000", "owner"); }
  static ConfiguredCommand cmd(std::string canonical, std::string args = "") {
    return {canonical, canonical, std::move(args), "", true};
  }
  // Gives one string per send_group_msg call in call order, with "[voice]" for a voice segment. It
  // reads the requests and not their answers.
  std::vector<std::string> sentTexts(const std::string& self = "") {
    std::vector<std::string> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg") continue;
      // The parameter holds self_id as a number, so the id string is converted before comparing.
      if (!self.empty() && c.params["self_id"] != std::stoull(self)) continue;
      std::string t;
      for (const auto& seg : c.params["message"]) {
        if (seg["type"] == "text") t += seg["data"]["text"].get<std::string>();
        if (seg["type"] == "voice") t += "[voice]";
      }
      out.push_back(t);
    }
    return out;
  }
  std::vector<json> calls(const std::string& action) {
    std::vector<json> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action == action) out.push_back(c.params);
    }
    return out;
  }
  // Runs the scan at t and waits (bounded) until the offered jobs ended.
  void scan(base::SystemTime t, std::vector<std::string> bots = {kBot}) {
    std::vector<sdk::Bot> online;
    for (const auto& b : bots) {
      sdk::Bot bot;
      bot.SelfID = b;
      online.push_back(bot);
    }
    // The bots go online first, since runHourly takes only the manager and the time.
    ASSERT_TRUE(m_->reconcileBots(base::Background(), online));
    // The hour and minute come from t; clock_ is not set to it and keeps its own time.
    runHourly(*m_, t);
    // An offered job holds its key from the offer to its end. The clock
    // moves on meanwhile: the pauses between retries wait on it.
    ASSERT_TRUE(base::testing::Eventually([&] {
      // The default of -1 keeps a missing task_running field from passing for "no jobs left".
      const bool done = m_->WebStatus()["overview"]["stability"].value("task_running", int64_t{-1}) == 0;
      if (!done) clock_->Advance(10ms);
      return done;
    })) << "the chime jobs did not end";
  }
  // Counts the stored execution rows of kind "hourly"; each comparison adds 1 or 0.
  size_t records() {
    size_t n = 0;
    for (const auto& item : store_->Items("task-executions")) n += item.Values().value("task_kind", "") == "hourly";
    return n;
  }
};

TEST_F(ChimeTest, VoicePacks) {
  base::testing::TempDir dir;
  // The nested folder holds an mp3 that must not be found, because a pack takes only the files
  // directly in its own folder.
  std::filesystem::create_directories(dir.path() / "meme" / "deeper");
  for (const char* name : {"b.mp3", "a.WAV", "notes.txt", "deeper/c.mp3"}) {
    std::ofstream(dir.path() / "meme" / name) << "x";
  }
  const std::string root = dir.path().string();
  // This file is both in the folder and listed in meme_resources, yet must appear once in the
  // result.
  const std::string in_dir = (dir.path() / "meme" / "b.mp3").string();
  const json settings = {{"enabled", true},
                         {"voice_directory", root},
                         {"meme_resources", json::array({in_dir, "https://x.test/z.mp3?x=1", "/no/such.txt"})}};
  const VoiceCategory* meme = voiceCategoryFor("随机梗音");
  ASSERT_NE(meme, nullptr);
  // Three entries remain: the two audio files of the folder and the address. The repeated b.mp3,
  // the text files and deeper/c.mp3 are left out.
  EXPECT_EQ(voiceResources(settings, *meme),
            (std::vector<std::string>{(dir.path() / "meme" / "a.WAV").string(), in_dir, "https://x.test/z.mp3?x=1"}));
  EXPECT_EQ(voicePackageStatus(settings), "语音系统：已开启\n资源目录：" + root +
                                              "\n撒娇语音：0 个\n绿茶语音：0 个\n随机唱歌：0 个\n随机梗音：3 个\n随机骂人：0 个");
  EXPECT_EQ(voicePackageStatus(json::object()),
            "语音系统：已关闭\n资源目录：未配置\n撒娇语音：0 个\n绿茶语音：0 个\n随机唱歌：0 个\n随机梗音：0 个\n随机骂人：0 个");
  // Without a configured root the message shows the words 语音资源根目录 in place of a path; with one it
  // shows the real path, as texts[3] checks further down.
  auto none = randomVoiceResource(json::object(), *voiceCategoryFor("随机骂人"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "没有找到随机骂人语音包，请在网页配置资源路径或 语音资源根目录/insult 目录");
  // Every resource comes up.
  std::set<std::string> seen;
  // Stops once all three were drawn; the limit of 200 turns a resource that never comes up into a
  // failed check and not an endless loop.
  for (int i = 0; i < 200 && seen.size() < 3; ++i) seen.insert(*randomVoiceResource(settings, *meme));
  EXPECT_EQ(seen.size(), 3u);

  // The commands: off, pack switched off, sent, missing.
  auto ev = groupEvent();
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("随机梗音")));
  setModule("voice-system", {{"enabled", true}, {"voice_directory", root}, {"random_song", false}});
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("随机唱歌")));
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("随机梗音")));
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("随机骂人")));
  // These packs take no argument, so a surplus one brings the usage text and no voice.
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("随机梗音", "x")));
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("语音包", "x")));
  auto texts = sentTexts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "本群还没有开启语音系统");
  EXPECT_EQ(texts[1], "随机唱歌已在网页配置中关闭");
  EXPECT_EQ(texts[2], "[voice]");
  EXPECT_EQ(texts[3], "没有找到随机骂人语音包，请在网页配置资源路径或 " + root + "/insult 目录");
  EXPECT_EQ(texts[4], "格式：随机梗音");
  EXPECT_EQ(texts[5], "格式：语音包");
  auto uploads = calls("upload_group_voice");
  ASSERT_EQ(uploads.size(), 1u);
  // The module was given no meme_resources, so the draw is between the two files in the folder and
  // never the address.
  EXPECT_TRUE(uploads[0]["file_path"] == (dir.path() / "meme" / "a.WAV").string() || uploads[0]["file_path"] == in_dir);

  // Nothing in a private chat; nothing at all in a silent group.
  auto dm = ev;
  dm.GroupID.clear();
  // False means the private message was not handled here. The silent group below returns true
  // instead: the command is taken, but nothing is sent.
  EXPECT_FALSE(handleBatch7VoiceCommand(*m_, nullptr, dm, cmd("随机梗音")));
  setModule("behavior", {{"silent", true}});
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("随机梗音")));
  EXPECT_EQ(sentTexts().size(), 6u);
  EXPECT_EQ(calls("upload_group_voice").size(), 1u);
}

TEST_F(ChimeTest, VoiceSettingsCommands) {
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "join");
  std::ofstream(dir.path() / "join" / "hi.mp3") << "x";
  base::testing::TempDir outside;
  std::ofstream(outside.path() / "secret.mp3") << "x";
  // The target is a real mp3, so the link can only be refused for leading out of the voice
  // directory.
  std::filesystem::create_symlink(outside.path() / "secret.mp3", dir.path() / "join" / "link.mp3");
  setModule("voice-system", {{"voice_directory", dir.path().string()}});
  auto ev = groupEvent();
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("开启语音系统")));
  EXPECT_EQ(module("voice-system")["enabled"], true);
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("开启入群语音")));
  EXPECT_EQ(module("join-switches")["join_voice"], true);
  const std::string usage = "格式：设置新人语音+音频文件路径或 http(s) 地址";
  // One case per way to be refused: a file outside the root, a link leading out of it, a path
  // whose two ".." climb from join to above the root, a file that is no audio, and a bare name
  // with a wrong ending.
  for (std::string bad :
       {(outside.path() / "secret.mp3").string(), (dir.path() / "join" / "link.mp3").string(),
        dir.path().string() + "/join/../../etc.mp3", std::string("/etc/passwd"), std::string("hi.txt")}) {
    ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("设置新人语音", bad)));
    EXPECT_EQ(sentTexts().back(), usage) << bad;
  }
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("设置新人语音", "https://x.test/hi.mp3")));
  // An http(s) address is stored as typed, while a local file below is stored by its canonical
  // path.
  EXPECT_EQ(module("join-switches")["voice_content"], "https://x.test/hi.mp3");
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("设置新人语音", (dir.path() / "join" / "hi.mp3").string())));
  // Comparing canonical paths also holds where the temporary directory is itself reached through a
  // link.
  EXPECT_EQ(module("join-switches")["voice_content"],
            std::filesystem::canonical(dir.path() / "join" / "hi.mp3").string());
  auto texts = sentTexts();
  EXPECT_EQ(texts[0], "语音系统已开启");
  EXPECT_EQ(texts[1], "入群语音已开启");
  EXPECT_EQ(texts.back(), "新人语音资源已更新");

  // The join voice sends the configured resource; a failure is logged.
  fw_->Refuse("upload_group_voice", "上传失败");
  // The upload was just refused, and the call gives nothing back to check, so the log line is the
  // only sign of the failure.
  services::sendJoinVoice(*m_, nullptr, module("join-switches"), kBot, kGroup, "33000");
  EXPECT_EQ(linesWith("发送入群语音失败").size(), 1u);
}

// A sent voice counts as the bot's speech and is recalled, once each; a voice
// the framework refused does neither.
TEST_F(ChimeTest, AVoiceIsCountedAndRecalledOnce) {
  // The delay matches the 5s the clock is moved by below, which makes the recall due.
  setModule("self-recall", {{"enabled", true}, {"delay_seconds", 5}});
  const auto today = services::speechPeriodOf(services::SpeechPeriodKind::Today, clock_->Now());
  auto sent = services::sendGroupVoice(*m_, nullptr, kBot, kGroup, "https://x.test/a.mp3");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->MsgSeq, 1u);
  EXPECT_EQ(sent->MsgRandom, 2u);
  // The bot stands as the speaker here: its id is passed both as the account and as the member
  // counted.
  EXPECT_EQ(services::speechCount(*m_, kBot, kGroup, kBot, today), 1);
  clock_->Advance(5s);
  ASSERT_TRUE(fw_->WaitCalls("recall_group_msg", 1));
  // Waits 300ms for a second recall and expects none to come.
  EXPECT_FALSE(fw_->WaitCalls("recall_group_msg", 2, 300ms));

  fw_->Refuse("send_group_msg", "发送失败");
  EXPECT_FALSE(services::sendGroupVoice(*m_, nullptr, kBot, kGroup, "https://x.test/a.mp3"));
  // The refused send leaves the count at 1, and after another 5s the recall total is still one.
  EXPECT_EQ(services::speechCount(*m_, kBot, kGroup, kBot, today), 1);
  clock_->Advance(5s);
  EXPECT_FALSE(fw_->WaitCalls("recall_group_msg", 2, 300ms));
}

TEST_F(ChimeTest, HourlyCommands) {
  ScopedEnv env("ZEVER_UDIZAVAVER_PUBLIC_URL", nullptr);
  // At 7:20 the test chime picks hour 7, hence 07.mp3 in the upload checked below.
  clock_->Set(localAt(7, 20));
  auto ev = groupEvent();
  ASSERT_TRUE(handleHourlyRuntimeCommand(*m_, nullptr, ev, cmd("设置休息小时", "12-13-14-")));
  EXPECT_EQ(module("hourly")["rest_hours"], json::array({"12", "13", "14"}));
  ASSERT_TRUE(handleHourlyRuntimeCommand(*m_, nullptr, ev, cmd("设置休息小时", "24")));
  ASSERT_TRUE(handleHourlyRuntimeCommand(*m_, nullptr, ev, cmd("设置休息小时", "关闭")));
  EXPECT_EQ(module("hourly")["rest_hours"], json::array());
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("切换报时语音")));
  // Without a base address voice mode could not work, so the switch is refused and the mode is
  // left alone.
  EXPECT_NE(module("hourly").value("mode", ""), "voice");
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("测试整点报时")));
  setModule("hourly", {{"voice_base_url", "https://bot.test/"}});
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("切换报时语音")));
  EXPECT_EQ(module("hourly")["mode"], "voice");
  // The surplus argument gets only the usage text, so voice mode stays on until the plain command
  // further down.
  ASSERT_TRUE(handleHourlyRuntimeCommand(*m_, nullptr, ev, cmd("切换报时文字", "x")));
  ASSERT_TRUE(handleBatch7VoiceCommand(*m_, nullptr, ev, cmd("测试整点报时")));
  auto uploads = calls("upload_group_voice");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["file_path"], "https://bot.test/api/public/hourly-voice/07.mp3");
  ASSERT_TRUE(handleHourlyRuntimeCommand(*m_, nullptr, ev, cmd("切换报时文字")));
  EXPECT_EQ(module("hourly")["mode"], "text");
  // The switch to voice belongs to handleBatch7VoiceCommand; this handler returns false for it and
  // sends nothing.
  EXPECT_FALSE(handleHourlyRuntimeCommand(*m_, nullptr, ev, cmd("切换报时语音")));
  auto texts = sentTexts();
  // Nine replies, one for each handled command so far, in the order they were given; the indexes
  // below rely on that order.
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[0], "整点报时休息小时已更新：12、13、14");
  EXPECT_EQ(texts[1], "休息小时只能填写 0 到 23，例如：12-13-14-");
  EXPECT_EQ(texts[2], "整点报时休息时段已关闭");
  EXPECT_TRUE(texts[3].starts_with("无法开启语音报时：请先在网页“语音报时”填写插件公网地址")) << texts[3];
  EXPECT_TRUE(texts[4].starts_with("报时语音测试失败：请先在网页")) << texts[4];
  EXPECT_EQ(texts[5], "整点报时已切换为语音模式");
  EXPECT_EQ(texts[6], "格式：切换报时文字");
  EXPECT_EQ(texts[7], "[voice]");
  EXPECT_EQ(texts[8], "整点报时已切换为文字模式");
  // In a private chat the hourly settings cannot be written.
  auto dm = ev;
  dm.GroupID.clear();
  // The command still counts as handled, and its one reply goes out as a friend message.
  ASSERT_TRUE(handleHourlyRuntimeCommand(*m_, nullptr, dm, cmd("切换报时文字")));
  EXPECT_EQ(calls("send_friend_msg").size(), 1u);
}

TEST_F(ChimeTest, ScanWindowHoursAndRestHours) {
  // rest_hours may also be one string with commas and blanks, not only an array.
  setModule("hourly", {{"enabled", true}, {"rest_hours", "0, 1,2"}});
  // Minute 6: nothing offered.
  scan(localAt(7, 6));
  EXPECT_TRUE(sentTexts().empty());
  // Outside the window the scan ends before it even reads the group list.
  EXPECT_EQ(fw_->CallCount("get_group_list"), 0u);
  // A rest hour and an entry "08" that never matches eight o'clock.
  scan(localAt(1, 0, 30));
  EXPECT_TRUE(sentTexts().empty());
  // The command would store this hour as "8", as the RestHours cases show. A raw "08" in the
  // settings is not normalised, so the eight o'clock chime still comes.
  setModule("hourly", {{"rest_hours", json::array({"08"})}});
  scan(localAt(8, 0, 30));
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"现在是 8 点整"}));
  // Later ticks in the hour change nothing.
  scan(localAt(8, 3));
  EXPECT_EQ(sentTexts().size(), 1u);
  EXPECT_EQ(store_->Settings(std::string("task-run/hourly/") + kBot + "/" + kGroup)["date_hour"],
            hourlyHourText(localAt(8, 0)));
  // hours limits the chime to its entries.
  setModule("hourly", {{"hours", json::array({"12"})}});
  scan(localAt(9, 0));
  EXPECT_EQ(sentTexts().size(), 1u);
  scan(localAt(12, 1));
  EXPECT_EQ(sentTexts().back(), "现在是 12 点整");
  // Only the chimes at 8 and 12 left a record; the skipped hours left none.
  EXPECT_EQ(records(), 2u);
  // A group outside management gets nothing and no record.
  ASSERT_TRUE(services::updateGroupRecord(*m_, store_->Items("group-authorizations")[0].id, [](json& v) {
    v["account_group_settings"][kBot]["enabled"] = false;
    return base::Result<bool>(true);
  }));
  // 13:00 plus 23 hours is noon of the next day, an hour the setting allows, so the silence comes
  // from the account's flag alone.
  scan(localAt(12 + 1, 0) + std::chrono::hours(23));
  EXPECT_EQ(sentTexts().size(), 2u);
  EXPECT_EQ(records(), 2u);
}

TEST_F(ChimeTest, VoiceModeAndFallback) {
  ScopedEnv env("ZEVER_UDIZAVAVER_PUBLIC_URL", nullptr);
  // The mode is read without regard to case, so "VOICE" works like "voice".
  setModule("hourly", {{"enabled", true}, {"mode", "VOICE"}, {"voice_base_url", "https://bot.test"}});
  scan(localAt(7, 0, 30));
  auto uploads = calls("upload_group_voice");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["file_path"], "https://bot.test/api/public/hourly-voice/07.mp3");
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"[voice]"}));

  // A failed upload falls back to text, with the warning.
  fw_->Refuse("upload_group_voice", "无法下载");
  scan(localAt(9, 0, 30));
  EXPECT_EQ(sentTexts().back(), "现在是 9 点整");
  EXPECT_EQ(linesWith("整点语音发送失败，已降级为文字报时").size(), 1u);
  // No usable base address: text too.
  setModule("hourly", {{"voice_base_url", ""}});
  scan(localAt(10, 0, 30));
  EXPECT_EQ(sentTexts().back(), "现在是 10 点整");
  EXPECT_EQ(linesWith("整点语音发送失败，已降级为文字报时").size(), 2u);

  // A voice message the framework refused after the upload counts as sent:
  // no text follows and nothing is tried again this hour.
  setModule("hourly", {{"voice_base_url", "https://bot.test"}});
  // The upload works again, so the failure now comes from the send itself.
  fw_->Answer("upload_group_voice", {{"type", "voice"}, {"data", {{"file_id", "v-1"}}}});
  fw_->Refuse("send_group_msg", "发送失败");
  const size_t before = fw_->CallCount("send_group_msg");
  scan(localAt(11, 0, 30));
  scan(localAt(11, 2));
  // One more call covers both scans: no text fallback at 11:00 and no new try at 11:02, although
  // the stored status is "failed".
  EXPECT_EQ(fw_->CallCount("send_group_msg"), before + 1);
  EXPECT_EQ(store_->Settings(std::string("task-run/hourly/") + kBot + "/" + kGroup)["last_status"], "failed");
}

TEST_F(ChimeTest, TwoBotsAndRestarts) {
  addRecord("20003", {kBot, kBot2});
  // The new list leaves out the fixture's own group, so both bots see only 20003.
  fw_->Answer("get_group_list", json::array({{{"group_id", 20003}}}));
  // Settings belong to a bot and group pair, so each bot has to be switched on by itself.
  setModule("hourly", {{"enabled", true}}, kBot, "20003");
  setModule("hourly", {{"enabled", true}}, kBot2, "20003");
  scan(localAt(7, 0, 30), {kBot, kBot2});
  EXPECT_EQ(sentTexts(kBot), (std::vector<std::string>{"现在是 7 点整"}));
  EXPECT_EQ(sentTexts(kBot2), (std::vector<std::string>{"现在是 7 点整"}));
  // A new manager on the same data file inside the hour chimes nothing twice.
  auto path = store_->Path();
  // The manager is closed and both handles are dropped before the same data file is opened again;
  // the path had to be read before that.
  EXPECT_TRUE(plugin::testing::CloseAndWait(*m_));
  m_.reset();
  store_.reset();
  ManagerOptions opts;
  // Clock and framework carry over to the new manager, so the earlier calls still count in
  // sentTexts.
  opts.clock = clock_;
  opts.timers = std::make_shared<base::TimerQueue>(clock_);
  auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw_),
                               std::make_shared<base::Logger>(base::LogLevel::Info, [](std::string_view) {}),
                               config::Config{}, std::move(opts));
  ASSERT_TRUE(m);
  m_ = *m;
  datastore::StoreOptions so;
  so.clock = clock_;
  auto store = datastore::Store::Open(path, so);
  ASSERT_TRUE(store);
  store_ = *store;
  m_->AttachSuiteStore(store_);
  // Still the seven o'clock hour: only what the store kept can stop a second chime, and the total
  // stays at the first two messages.
  scan(localAt(7, 1), {kBot, kBot2});
  EXPECT_EQ(sentTexts().size(), 2u);
}

TEST_F(ChimeTest, AFailedChimeWaitsForTheNextHour) {
  setModule("hourly", {{"enabled", true}});
  // Not connected: nothing was written, so the send is tried three times; the
  // group's chime failed, yet the scan read the list and ends successfully.
  fw_->Script("send_group_msg", [](const base::ContextPtr&, const json&) -> base::Result<json> {
    return base::Fail(sdk::NotSentError::Mark(base::Error("SDK 未连接", base::ErrorKind::Unavailable)));
  });
  scan(localAt(7, 0, 30));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 3u);
  // The scan and the single group keep separate statuses under separate keys, so one can succeed
  // while the other fails.
  const json scan_status = store_->Settings(std::string("task-run/hourly-scan/") + kBot);
  EXPECT_EQ(scan_status["last_status"], "success");
  EXPECT_EQ(scan_status["date_hour"], hourlyHourText(localAt(7, 0, 30)));
  const json group_status = store_->Settings(std::string("task-run/hourly/") + kBot + "/" + kGroup);
  EXPECT_EQ(group_status["last_status"], "failed");
  // The failed group keeps no date_hour. What holds back the scans at 7:01 and 7:05 is the scan's
  // own date_hour, saved with its success.
  EXPECT_FALSE(group_status.contains("date_hour"));
  // Back online within the window: no late chime this hour; the next hour
  // chimes again.
  fw_->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
  scan(localAt(7, 1));
  scan(localAt(7, 5));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 3u);
  scan(localAt(8, 0, 10));
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 4u);
  EXPECT_EQ(sentTexts().back(), "现在是 8 点整");
  // A group list that cannot be read: a record and a failed scan.
  fw_->Refuse("get_group_list", "列表不可用");
  scan(localAt(9, 0));
  // Two reads come from the scans at 7:00 and 8:00, as those at 7:01 and 7:05 read nothing; the
  // three others are the attempts at 9:00.
  EXPECT_EQ(fw_->CallCount("get_group_list"), 2u + 3u);
  EXPECT_EQ(store_->Settings(std::string("task-run/hourly-scan/") + kBot)["last_status"], "failed");
  EXPECT_EQ(store_->Settings(std::string("task-run/hourly-scan/") + kBot)["last_error"], "读取群列表失败");
  bool found = false;
  for (const auto& item : store_->Items("task-executions")) {
    // A failed list read concerns no single group, so its task id ends with the bot.
    if (item.Values().value("task_id", "") == std::string("hourly/") + kBot) {
      found = true;
      EXPECT_EQ(item.Values()["attempts"], 3);
      // The record keeps the full cause, while the scan status above holds only the short text.
      EXPECT_EQ(item.Values()["last_error"], "读取群列表失败：SDK action get_group_list 失败: 列表不可用");
    }
  }
  EXPECT_TRUE(found);
  // Only a failed list read makes the scan run again within the window.
  fw_->Answer("get_group_list", json::array({{{"group_id", 20002}}}));
  // The failed scan did not use up the nine o'clock hour, so at 9:01 the list is read again and
  // the chime goes out.
  scan(localAt(9, 1));
  EXPECT_EQ(sentTexts().back(), "现在是 9 点整");
  EXPECT_EQ(store_->Settings(std::string("task-run/hourly-scan/") + kBot)["last_status"], "success");
}

}  // namespace
}  // namespace plugin::chime
