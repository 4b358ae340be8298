/*
 * Checks the default builders against literal texts and exact counts, and the migration against
 * stored texts in several spellings. The builder tests also change returned objects and build new
 * ones, to show that calls share no state. The migration tests cover both directions: older
 * defaults must be replaced once and then stay put, while edited, non-text and current values must
 * come out unchanged.
 */
#include "suite/group_defaults.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace suite {
namespace {

using nlohmann::json;

// Expects text with bare LF only; an existing CRLF would become CR CR LF.
std::string crlf(std::string_view s) { return base::ReplaceAll(s, "\n", "\r\n"); }

// The join and leave texts are spelled out again instead of being derived, so an accidental edit
// of either constant fails here. All five are checked for the shared form.
TEST(GroupDefaults, NoticeTextsWordForWord) {
  EXPECT_EQ(kDefaultJoinNotice,
            "===入群提醒===\nQQ：{目标QQ}\n昵称：{目标昵称}\n群聊：{当前群名}（{当前群号}）\n"
            "当前人数：{当前群人数}\n审核人：{操作人昵称}\n时间：{当前日期时间}");
  EXPECT_EQ(kDefaultLeaveNotice,
            "===退群提醒===\nQQ：{目标QQ}\n昵称：{目标昵称}\n状态：已离开本群\n时间：{当前日期时间}");
  for (auto text : {kDefaultJoinNotice, kDefaultKickNotice, kDefaultAdminSetNotice, kDefaultLeaveNotice,
                    kDefaultAdminUnsetNotice}) {
    EXPECT_FALSE(base::EndsWith(text, "\n"));
    // Looks for a half-width colon followed by a blank; the defaults use full-width colons after
    // their labels.
    EXPECT_EQ(text.find(": "), std::string_view::npos);
  }
}

TEST(GroupDefaults, JoinSwitchesAndModules) {
  const json s = DefaultJoinSwitchSettings();
  ASSERT_EQ(s.size(), 17u);
  int booleans = 0, texts = 0;
  for (const auto& [k, v] : s.items()) {
    // A bool adds 0 or 1, so the two sums count the values by type. With 9 + 8 = 17 equal to the
    // size, no value can be of a third type.
    booleans += v.is_boolean();
    texts += v.is_string();
  }
  EXPECT_EQ(booleans, 9);
  EXPECT_EQ(texts, 8);
  EXPECT_EQ(s.at("join_email_content"), s.at("welcome_content"));
  EXPECT_EQ(s.at("leave_email_content"), s.at("leave_content"));
  // join_private is a switch without a text of its own.
  EXPECT_FALSE(s.contains("private_content"));

  const json m = DefaultFeatureModuleSettings();
  ASSERT_EQ(m.size(), 21u);
  for (auto id : kFeatureModuleIDs) EXPECT_TRUE(m.contains(std::string(id))) << id;
  size_t keys = 0;
  for (const auto& [id, values] : m.items()) keys += values.size();
  // The sum over all modules, from 2 keys in lists to 5 in speech, catches a setting added or lost
  // in any of them. It has to be updated whenever a module gains or loses a key.
  EXPECT_EQ(keys, 116u);
  EXPECT_EQ(m.at("review").at("captcha_prompt"), "请在 {minutes} 分钟内回答验证题：{question}");
  EXPECT_EQ(m.at("inactive-members").at("notification"), "以下成员已长时间未发言，请及时参与群聊");
  // The type is tested separately because JSON equality treats 600 and 600.0 as equal, so
  // comparing values would not notice a floating-point default.
  EXPECT_TRUE(m.at("media-policy").at("qr_mute_seconds").is_number_integer());

  // The three texts where a number or a list might be expected, and the
  // empty lists, as they reach the data file.
  auto points = base::WriteJSON(m.at("points"));
  ASSERT_TRUE(points.has_value());
  EXPECT_EQ(*points, R"({"sign_in":false,"sign_points":"1","title_cost":100})");
  EXPECT_EQ(m.at("review").at("exempt_qqs"), "");
  EXPECT_EQ(m.at("card-management").at("forbidden_words"), "");
  auto voice = base::WriteJSON(m.at("voice-system").at("song_resources"));
  ASSERT_TRUE(voice.has_value());
  EXPECT_EQ(*voice, "[]");
}

TEST(GroupDefaults, GroupConfigurationShape) {
  const json c = DefaultGroupConfiguration();
  ASSERT_EQ(c.size(), 3u);
  // The parentheses around the expected object are needed: the preprocessor does not treat braces
  // as grouping, so its commas would otherwise split the macro's arguments.
  EXPECT_EQ(c.at("features"), (json{{"join_welcome", true},
                                    {"leave_notice", true},
                                    {"join_voice", false},
                                    {"kick_notice", true},
                                    {"admin_promote_notice", true},
                                    {"admin_demote_notice", true}}));
  EXPECT_EQ(c.at("modules").size(), 22u);
  EXPECT_EQ(c.at("modules").at("join-switches"), DefaultJoinSwitchSettings());
  EXPECT_EQ(c.at("modules").at("speech"), DefaultFeatureModuleSettings().at("speech"));
  const json& t = c.at("templates");
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(t.at("join_welcome"), kDefaultJoinNotice);
  EXPECT_EQ(t.at("join_email"), kDefaultJoinNotice);
  // The same text must appear under templates and under modules, as the configuration holds both
  // copies.
  EXPECT_EQ(c.at("modules").at("join-switches").at("welcome_content"), kDefaultJoinNotice);
  EXPECT_EQ(t.at("admin_promote"), kDefaultAdminSetNotice);
  EXPECT_EQ(t.at("admin_demote"), kDefaultAdminUnsetNotice);
  EXPECT_EQ(t.at("leave_email"), kDefaultLeaveNotice);
  EXPECT_EQ(t.at("join_voice"), "");
}

TEST(GroupDefaults, EveryCallIsIndependent) {
  json a = DefaultFeatureModuleSettings();
  // Changes a nested array and a nested flag, not just the top level, because shared inner values
  // would show up only there.
  a["qa"]["skip_qqs"].push_back("10001");
  a["speech"]["group_mute"] = true;
  json c = DefaultGroupConfiguration();
  c["modules"]["qa"]["skip_qqs"].push_back("10001");
  c["templates"]["join_welcome"] = "x";
  // Built while the altered objects still exist, so an array shared between calls would show the
  // added entry.
  const json b = DefaultFeatureModuleSettings();
  EXPECT_TRUE(b.at("qa").at("skip_qqs").empty());
  EXPECT_EQ(b.at("speech").at("group_mute"), false);
  const json d = DefaultGroupConfiguration();
  EXPECT_TRUE(d.at("modules").at("qa").at("skip_qqs").empty());
  EXPECT_EQ(d.at("templates").at("join_welcome"), kDefaultJoinNotice);
}

TEST(GroupDefaults, ComparableForm) {
  // One input exercises every step: CRLF becomes LF, the QQ, 时间 and 操作人 colons become full-width,
  // the variable becomes canonical, and both ends are trimmed. 操作人 has two blanks after its colon
  // and keeps one, since just one is dropped.
  EXPECT_EQ(comparableDefaultNoticeTemplate(" A\r\nQQ: {对方QQ}\n时间: x\n操作人:  y \n"),
            "A\nQQ：{target_id}\n时间：x\n操作人： y");
  // Labels are matched only at a line start (except QQ).
  EXPECT_EQ(comparableDefaultNoticeTemplate("x时间: y"), "x时间: y");
}

TEST(GroupDefaults, MigratesOlderDefaults) {
  const auto older = legacyDefaultNoticeTemplates();
  ASSERT_EQ(older.size(), 7u);
  std::map<std::string, std::string> by_key(older.begin(), older.end());

  // stored owns its text because some cases build it at run time; want can be a view, as it refers
  // to the header's constants.
  struct Case {
    const char* name;
    const char* key;
    std::string stored;
    std::string_view want;
  };
  // Each case varies something the comparison tolerates: variable spelling, line ends, colon width
  // or a blank after the colon. None uses leave_content as its key, because the loop puts a custom
  // text there; the older leave text is tested through leave_email_content.
  const std::vector<Case> cases = {
      {"welcome, display names, CRLF", "welcome_content",
       crlf("@{目标QQ}，欢迎加入 {当前群名}\n群号码：{当前群号}\n你是第 {当前群人数} 位成员\n"
            "审核人：{操作人昵称}\n{当前日期时间}"),
       kDefaultJoinNotice},
      {"welcome, legacy names", "welcome_content",
       "[@入群QQ]，欢迎加入 [消息群名]\n群号码：[消息群号]\n你是第 [群人数] 位成员\n"
       "审核人：[审核昵称]\n[时间]",
       kDefaultJoinNotice},
      {"kick, half-width colons", "kick_content",
       "===被踢提醒===\n操作人:{operator_name}\n用户:{target_name}（{target_id}）\n管理员已将该成员移出本群\n"
       "时间:{datetime}",
       kDefaultKickNotice},
      {"kick, blank after colons", "kick_content",
       "===被踢提醒===\n操作人： {operator_name}\n用户： {target_name}（{target_id}）\n管理员已将该成员移出本群\n"
       "时间： {datetime}",
       kDefaultKickNotice},
      {"leave e-mail alone", "leave_email_content", by_key["leave_content"], kDefaultLeaveNotice},
      {"admin set", "admin_set_content", by_key["admin_set_content"], kDefaultAdminSetNotice},
      {"admin unset, half-width QQ", "admin_unset_content",
       "===下管提醒===\nQQ: @{target_id}\n该成员已被取消群管理员\n时间：{datetime}", kDefaultAdminUnsetNotice},
      {"join e-mail", "join_email_content", by_key["join_email_content"], kDefaultJoinNotice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The custom leave text acts as a control: migrating one key must not touch another.
    json s = {{c.key, c.stored}, {"leave_content", "我的退群提示"}};
    EXPECT_TRUE(migrateDefaultJoinNoticeTemplates(s));
    EXPECT_EQ(s.at(c.key), c.want);
    EXPECT_EQ(s.at("leave_content"), "我的退群提示");
    // The second run must report no change, which shows that a migrated text is not taken for an
    // older default again.
    EXPECT_FALSE(migrateDefaultJoinNoticeTemplates(s));
  }
}

TEST(GroupDefaults, LeavesEditedAndForeignValuesAlone) {
  const auto older = legacyDefaultNoticeTemplates();
  for (const auto& [key, text] : older) {
    SCOPED_TRACE(std::string(key));
    // Tries the start, the middle and the end of each text. The position then moves forward past
    // UTF-8 continuation bytes (10xxxxxx), so the insertion never cuts a Chinese character in
    // half. A letter is inserted because a blank at either end would be trimmed and the text would
    // still match.
    for (size_t at : {size_t{0}, text.size() / 2, text.size()}) {
      // One extra character anywhere (split only at a character boundary).
      size_t pos = at;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      std::string edited = text;
      edited.insert(pos, "x");
      json s = {{std::string(key), edited}};
      const json before = s;
      EXPECT_FALSE(migrateDefaultJoinNoticeTemplates(s));
      EXPECT_EQ(s, before);
    }
  }
  // A number and a null under text keys must be skipped, not converted or replaced by the default
  // text.
  json none = {{"join_welcome", true}, {"welcome_content", 5}, {"kick_content", nullptr}};
  const json before = none;
  EXPECT_FALSE(migrateDefaultJoinNoticeTemplates(none));
  EXPECT_EQ(none, before);
  json not_object = json::array();
  EXPECT_FALSE(migrateDefaultJoinNoticeTemplates(not_object));
  // The current defaults stay as they are.
  json current = DefaultJoinSwitchSettings();
  // Starts from the full set of switches, so the booleans and the empty voice text are covered as
  // well.
  EXPECT_FALSE(migrateDefaultJoinNoticeTemplates(current));
  EXPECT_EQ(current, DefaultJoinSwitchSettings());
}

TEST(GroupDefaults, RepairsTheJoinQQLine) {
  // The e-mail text uses half-width colons and other variable names, so it matches only after
  // conversion to display form. The kick text contains the same pair but must stay, since the
  // repair looks at the two join keys alone.
  json s = {{"welcome_content", "QQ：{触发用户昵称}\n昵称：{目标昵称}"},
            {"join_email_content", "A\nQQ:{nickname}\n昵称:{target_name}\n[时间]"},
            {"kick_content", "QQ：{触发用户昵称}\n昵称：{目标昵称}"}};
  EXPECT_TRUE(migrateDefaultJoinNoticeTemplates(s));
  EXPECT_EQ(s.at("welcome_content"), "QQ：{目标QQ}\n昵称：{目标昵称}");
  // The repaired text is kept in display form.
  EXPECT_EQ(s.at("join_email_content"), "A\nQQ：{目标QQ}\n昵称：{目标昵称}\n{当前日期时间}");
  EXPECT_EQ(s.at("kick_content"), "QQ：{触发用户昵称}\n昵称：{目标昵称}");
  EXPECT_FALSE(migrateDefaultJoinNoticeTemplates(s));

  // Without the mislabelled line, a text in another form stays byte for byte.
  json untouched = {{"welcome_content", "欢迎 [对方昵称]"}};
  // Calls the repair directly, so the result cannot come from the comparison with older defaults.
  // The bracketed variable must survive, showing that the display form is used only for the search
  // when nothing is repaired.
  EXPECT_FALSE(repairMislabelledJoinQQVariable(untouched));
  EXPECT_EQ(untouched.at("welcome_content"), "欢迎 [对方昵称]");
}

}  // namespace
}  // namespace suite
