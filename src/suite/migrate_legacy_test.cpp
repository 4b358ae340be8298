// Legacy migrations of module settings, group records, task rows and
// question-and-answer rows.
#include "suite/migrate_legacy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/group_defaults.h"
#include "suite/testing_normalize.h"

namespace suite {

using datastore::State;

namespace {

using namespace suite::testing;
using nlohmann::json;

// Runs a map migration and checks it is idempotent; returns the result.
template <class F>
json migrated(F fn, json in) {
  // The parameter is a copy, so the caller's object keeps its old shape.
  fn(in);
  json once = in;
  // Checks the answer and the content separately: a migration could report no change and still
  // edit the object, or the reverse.
  EXPECT_FALSE(fn(in)) << "second run reported a change";
  EXPECT_EQ(in, once);
  return in;
}

// Covers both stored forms of blocked_types. The text has runs of spaces and a tab between its
// words; the list has a padded entry and a number.
TEST(MediaPolicyMigrationTest, BlockedTypesBecomeRecallSwitches) {
  for (const json& blocked : {json("image   Link\tunrelated"), json::parse(R"(["image", " link ", 5])")}) {
    SCOPED_TRACE(blocked.dump());
    json in = {{"blocked_types", blocked}, {"image_monitor", true}, {"enabled", true}};
    // This call does the real migration in place, so migrated() below starts from an object that
    // is already current.
    EXPECT_TRUE(migrateMediaPolicySettings(in));
    json out = migrated(migrateMediaPolicySettings, in);
    EXPECT_EQ(out["recall_image"], true);
    EXPECT_EQ(out["recall_link"], true);
    // Not named in blocked_types, so the value comes from the defaults.
    EXPECT_EQ(out["recall_ark"], false);
    EXPECT_FALSE(out.contains("recall_unrelated"));
    // Guards the list form, where the number 5 is turned into text before it is compared with the
    // switch names.
    EXPECT_FALSE(out.contains("recall_5"));
    for (const char* gone : {"blocked_types", "image_monitor", "enabled"}) EXPECT_FALSE(out.contains(gone)) << gone;
    EXPECT_EQ(out.size(), 15u);  // exactly the defaults' keys
  }
  // An unknown blocked type alone still retires the key.
  json only = {{"blocked_types", "nothing"}};
  // No switch is turned on here, yet the call must report a change because the key itself was
  // removed.
  EXPECT_TRUE(migrateMediaPolicySettings(only));
  EXPECT_FALSE(only.contains("blocked_types"));
}

// Known kick words match regardless of case and padding, blank and null fall back to "warn", and
// other words come back exactly as written, which the pair "mute" and "Mute" shows.
TEST(MediaPolicyMigrationTest, ActionWords) {
  const struct {
    json action;
    json want;
  } cases[] = {
      {"KICK", "recall_kick"}, {" 踢出 ", "recall_kick"}, {"", "warn"}, {"  ", "warn"},
      {nullptr, "warn"},       {"mute", "mute"},         {"Mute", "Mute"}, {"recall_kick", "recall_kick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    json in = {{"action", c.action}};
    EXPECT_EQ(migrated(migrateMediaPolicySettings, in)["action"], c.want);
  }
  json missing = json::object();
  EXPECT_EQ(migrated(migrateMediaPolicySettings, missing)["action"], "warn");
}

TEST(ReviewMigrationTest, OldSwitchAndBlankAction) {
  // The stored "approve" has to lose against the explicit false, otherwise a group that had
  // reviews off would begin to approve requests.
  json off = {{"enabled", false}, {"action", "approve"}, {"unspoken_kick_minutes", 5}};
  json out = migrated(migrateReviewSettings, off);
  EXPECT_EQ(out["action"], "ignore");
  EXPECT_FALSE(out.contains("enabled"));
  EXPECT_FALSE(out.contains("unspoken_kick_minutes"));
  // The two retired keys are gone, action stays, and the defaults bring the object to 11 keys.
  EXPECT_EQ(out.size(), 11u);

  // Neither value is the boolean false. The text "false" is included to show that it does not
  // switch the action to "ignore".
  for (const json& enabled : {json(true), json("false")}) {
    json on = {{"enabled", enabled}, {"action", "approve"}};
    out = migrated(migrateReviewSettings, on);
    EXPECT_EQ(out["action"], "approve") << enabled;
    EXPECT_FALSE(out.contains("enabled"));
  }
  json blank = {{"action", " "}};
  EXPECT_EQ(migrated(migrateReviewSettings, blank)["action"], "ignore");
}

TEST(CardManagementMigrationTest, RenameBecomesMuteAndMuteSecondsDefaults) {
  json in = {{"violation_action", " Rename "}, {"join_rename", true}, {"lock", true}, {"male_format", "x"}};
  json out = migrated(migrateCardManagementSettings, in);
  // Compares the whole object: this function adds mute_seconds and no other default, so just two
  // keys remain.
  EXPECT_EQ(out, json({{"violation_action", "mute"}, {"mute_seconds", 600}}));

  // Settings that are already current must report no change, and the stored 60 must not be raised
  // to 600.
  json kick = {{"violation_action", "kick"}, {"mute_seconds", 60}};
  EXPECT_FALSE(migrateCardManagementSettings(kick));
  // Null is neither blank text nor "rename", so it is not turned into "mute".
  json null_action = {{"violation_action", nullptr}, {"mute_seconds", 60}};
  EXPECT_FALSE(migrateCardManagementSettings(null_action));
}

TEST(JoinVoiceMigrationTest, OldDefaultVoiceIsSwitchedOff) {
  // The space in front and the line break behind must not prevent the match.
  json in = {{"voice_content", " 哥哥加群后不要打广告喔，不然可能会被踢！！！\n"}, {"join_voice", true}};
  EXPECT_EQ(migrated(migrateLegacyDefaultJoinVoice, in), json({{"voice_content", ""}, {"join_voice", false}}));
  // One exclamation mark fewer than the old default makes it a text of its own, which has to
  // survive.
  json other = {{"voice_content", "哥哥加群后不要打广告喔，不然可能会被踢！！"}, {"join_voice", true}};
  EXPECT_FALSE(migrateLegacyDefaultJoinVoice(other));
}

TEST(GroupRecordMigrationTest, ConfigurationWithoutModulesGetsCompleteModules) {
  // Holds send_mode on both levels, the record and the configuration, because they are removed by
  // different functions.
  json record = {{"group_id", "30001"}, {"send_mode", "x"}, {"group_settings", {{"send_mode", "y"}}}};
  EXPECT_TRUE(migrateGroupFeatureSettings(record));
  json out = migrated(migrateGroupFeatureSettings, record);
  EXPECT_FALSE(out.contains("send_mode"));
  json& config = out["group_settings"];
  EXPECT_FALSE(config.contains("send_mode"));
  json defaults = DefaultFeatureModuleSettings();
  // Equality with the defaults also shows that the migrations leave default values as they are;
  // otherwise new groups would be rewritten.
  EXPECT_EQ(config["modules"]["media-policy"], defaults["media-policy"]);
  EXPECT_EQ(config["modules"]["review"], defaults["review"]);
  EXPECT_EQ(config["modules"]["card-management"], defaults["card-management"]);
  EXPECT_EQ(config["modules"]["recall-notice"], json({{"skip_admins", true}, {"skip_whitelist", true}}));
  // Only the four modules that are completed for each configuration appear. Modules such as speech
  // and lists are created when there is a value to move into them, and here there is none.
  EXPECT_EQ(config["modules"].size(), 4u);
}

TEST(GroupRecordMigrationTest, OldKeysMoveInsideConfigurations) {
  // One record that exercises the moves together. recall_sign is present at its destination and
  // conflicts with features.sign_recall, while the recall keys come from three different places.
  // The second bot entry is a plain text.
  json record = json::parse(R"({
    "group_id": "30001",
    "group_settings": {
      "target_mute_minutes": 9,
      "features": {"sign_recall": true, "link_recall": true, "join_welcome": true},
      "templates": {"join_welcome": "欢迎[对方昵称]", "join_voice": "哥哥加群后不要打广告喔，不然可能会被踢！！！"},
      "modules": {
        "media-policy": {"recall_sign": false},
        "bot-profile": {}, "translation": {},
        "self-recall": {"global_enabled": true, "enabled": true},
        "zever-udizavaver": {"kick_recall": true},
        "join-switches": {"leave_recall": true, "kick_blacklist": true, "send_mode": "x",
                          "welcome_content": "hi [对方昵称]"}
      }
    },
    "account_group_settings": {
      "20001": {"modules": {"qq-card": {"enabled": true}, "card-management": {"max_like_count": 3}}},
      "20002": "not a map"
    }
  })");
  json out = migrated(migrateGroupFeatureSettings, record);
  json& config = out["group_settings"];
  json& modules = config["modules"];
  EXPECT_EQ(modules["media-policy"]["recall_sign"], false);  // the module's own value wins
  EXPECT_EQ(modules["media-policy"]["recall_link"], true);
  EXPECT_EQ(modules["media-policy"]["kick_recall"], true);
  EXPECT_EQ(modules["media-policy"]["leave_recall"], true);
  // Exact comparison: unlike media-policy, the lists and speech modules of a group receive the
  // moved value and no defaults.
  EXPECT_EQ(modules["lists"], json({{"kick_blacklist", true}}));
  EXPECT_EQ(modules["speech"], json({{"target_mute_minutes", 9}}));
  EXPECT_EQ(modules["self-recall"], json({{"enabled", true}}));
  // The moved keys and send_mode are gone, and the old placeholder in the welcome text has been
  // rewritten to the current one.
  EXPECT_EQ(modules["join-switches"], json({{"welcome_content", "hi {目标昵称}"}}));
  for (const char* gone : {"bot-profile", "translation", "zever-udizavaver"}) EXPECT_FALSE(modules.contains(gone));
  EXPECT_EQ(config["features"], json({{"join_welcome", true}}));
  EXPECT_EQ(config["templates"], json({{"join_welcome", "欢迎{目标昵称}"}, {"join_voice", ""}}));
  EXPECT_FALSE(config.contains("target_mute_minutes"));

  json& bot = out["account_group_settings"]["20001"]["modules"];
  EXPECT_FALSE(bot.contains("qq-card"));
  // The old enabled of qq-card arrives as like_enabled, although card-management already existed
  // with another key.
  EXPECT_EQ(bot["card-management"]["like_enabled"], true);
  EXPECT_EQ(bot["card-management"]["max_like_count"], 3);
  EXPECT_EQ(bot["recall-notice"]["skip_admins"], true);
  EXPECT_EQ(out["account_group_settings"]["20002"], "not a map");
}

TEST(TaskScopeMigrationTest, RowsWithoutOneBotAndGroupArePutAside) {
  // The first row has two target groups, the second is valid, the third has a blank bot id, and
  // the interval row names only a blank group. Blank ids must not count as a scope.
  State s = stateFrom({{"items",
                        {{"scheduled",
                          {{{"self_id", "20001"}, {"groups", {"30001", "30002"}}, {"enabled", true}},
                           {{"self_id", "20001"}, {"groups", {"30001"}}, {"enabled", true}, {"scope_status", "old"}},
                           {{"self_id", " "}, {"groups", "30001"}, {"enabled", "开启"}}}},
                         {"interval", {{{"self_id", "20001"}, {"groups", {" "}}}}}}}});
  EXPECT_TRUE(quarantineLegacyTaskScopesLocked(s));
  // migrated() works on a single JSON object, so the repeat check is done by hand on the whole
  // document.
  const json before = documentJSON(s);
  EXPECT_FALSE(quarantineLegacyTaskScopesLocked(s));
  EXPECT_EQ(documentJSON(s), before);

  json scheduled = rowsJSON(s, "scheduled");
  EXPECT_EQ(scheduled[0]["enabled"], false);
  EXPECT_EQ(scheduled[0]["scope_status"], "quarantined");
  EXPECT_EQ(scheduled[0]["scope_error"], kLegacyTaskScopeMessage);
  // A row with one bot and one group keeps even an unexpected scope_status.
  EXPECT_EQ(scheduled[1],
            json({{"self_id", "20001"}, {"groups", {"30001"}}, {"enabled", true}, {"scope_status", "old"}}));
  // The text "开启" counts as switched on and is replaced by the boolean false.
  EXPECT_EQ(scheduled[2]["enabled"], false);
  json interval = rowsJSON(s, "interval");
  EXPECT_EQ(interval[0]["scope_status"], "quarantined");
  EXPECT_FALSE(interval[0].contains("enabled"));  // an absent switch is left absent
}

TEST(QuestionAnswerMigrationTest, OldFieldsGoAndGlobalRowsMove) {
  // Rows a and d are switched off and vanish, d although its scope reads global. Row b moves, c
  // loses only its scope, and e has nothing to change. Row f is already global, and its "yes" is
  // no off value, so it stays.
  State s =
      stateFrom({{"items",
                  {{"qa",
                    {{{"q", "a"}, {"enabled", "关闭"}},
                     {{"q", "b"}, {"enabled", true}, {"scope", "GLOBAL"}, {"groups", {"30001"}}, {"self_id", "20001"}},
                     {{"q", "c"}, {"scope", "群"}, {"groups", {"30001"}}},
                     {{"q", "d"}, {"scope", " 全局 "}, {"enabled", 0}},
                     {{"q", "e"}, {"groups", {"30002"}}}}},
                   {"global-qa", {{{"q", "f"}, {"groups", {"30001"}}, {"enabled", "yes"}}}}}}});
  // Gives the global row a wrong module name, which the migration has to correct.
  s.items["global-qa"].Mut(0).module = "qa";
  // Marks row b so that the last check can tell the row itself was moved, not rebuilt from its
  // values.
  s.items["qa"].Mut(1).id = "moved";
  EXPECT_TRUE(migrateQuestionAnswerRowsLocked(s));
  const json before = documentJSON(s);
  EXPECT_FALSE(migrateQuestionAnswerRowsLocked(s));
  EXPECT_EQ(documentJSON(s), before);

  EXPECT_EQ(rowsJSON(s, "qa"), json::parse(R"([{"q":"c","groups":["30001"]},{"q":"e","groups":["30002"]}])"));
  // The stored row f comes first and the moved b after it; b keeps self_id but loses groups.
  EXPECT_EQ(rowsJSON(s, "global-qa"), json::parse(R"([{"q":"f"},{"q":"b","self_id":"20001"}])"));
  for (const auto& r : s.items["global-qa"]) EXPECT_EQ(r.module, "global-qa");
  EXPECT_EQ(s.items["global-qa"][1].id, "moved");
}

TEST(QuestionAnswerMigrationTest, AbsentCollectionsStayAbsent) {
  State s;
  EXPECT_FALSE(migrateQuestionAnswerRowsLocked(s));
  EXPECT_TRUE(s.items.empty());
  // Here "qa" was stored and "global-qa" was not. The first must remain as an empty collection,
  // and the second must appear because a row moved into it.
  s = stateFrom({{"items", {{"qa", {{{"scope", "global"}}}}}}});
  EXPECT_TRUE(migrateQuestionAnswerRowsLocked(s));
  EXPECT_EQ(rowsJSON(s, "qa"), json::array());
  // The scope was the row's only field, so an empty object is what remains.
  EXPECT_EQ(rowsJSON(s, "global-qa"), json::parse("[{}]"));
}

// The cases that answer false matter most: "off", null and an empty list are not recognised as off
// values, and a wrong answer would delete the row.
TEST(QuestionAnswerMigrationTest, DisabledByTheOldField) {
  const struct {
    json enabled;
    bool want;
  } cases[] = {
      {false, true},   {0, true},         {0.0, true},   {" False ", true}, {"0", true},
      {"DISABLED", true}, {"关闭", true},  {true, false}, {nullptr, false},  {"off", false},
      {1, false},      {json::array(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qaRowWasDisabled({{"enabled", c.enabled}}), c.want) << c.enabled;
  }
  EXPECT_FALSE(qaRowWasDisabled(json::object()));
}

TEST(JoinEmailConfiguredTest, ServerOrRecipientKeys) {
  // The false cases include zero, blank text, an empty list, values of an unsuitable type, and
  // keys such as subject that are not asked about. NaN differs from zero and counts as set.
  const struct {
    json settings;
    bool want;
  } cases[] = {
      {{{"smtp_port", 0}, {"sender", "  "}}, false},
      {{{"groups", {"30001"}}}, true},
      {{{"groups", json::array()}, {"sender_name", true}, {"smtp_host", json::object()}}, false},
      {{{"smtp_port", 465.0}}, true},
      {{{"smtp_port", std::numeric_limits<double>::quiet_NaN()}}, true},
      {{{"sender", "a@example.org"}}, true},
      {{{"subject", "s"}, {"enabled", true}}, false},
      {json::object(), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // With the replace handler dump() does not throw on invalid UTF-8, so building the failure
    // message cannot end the test.
    EXPECT_EQ(JoinEmailConfigured(c.settings), c.want)
        << c.settings.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace suite
