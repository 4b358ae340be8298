// Retirement of old features and the move of legacy join tips.
#include "suite/retired_modules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/group_defaults.h"
#include "suite/normalize.h"
#include "suite/testing_normalize.h"

namespace suite {

using datastore::State;

namespace {

using namespace suite::testing;
using nlohmann::json;

// Retires the document, then checks that a second run changes nothing.
void retireTwice(State& s) {
  // The first run sets the migration flag, so this holds even when no data needed retiring. What
  // happened to the data is for each test to check on the document afterwards.
  EXPECT_TRUE(migrateRetiredGhostRuntimeLocked(s));
  // The snapshot is compared as well as the returned answer, so a run that edits something yet
  // answers false is caught too.
  const json once = documentJSON(s);
  EXPECT_FALSE(migrateRetiredGhostRuntimeLocked(s)) << "second run reported a change";
  EXPECT_EQ(documentJSON(s), once);
}

// The two expectations differ in the memo alone: retired_previous_enabled appears when the module
// was on and is left out when it was off or had no enabled key.
const json kRetiredOn = {{"enabled", false},
                         {"retired_previous_enabled", true},
                         {"scope_status", "retired"},
                         {"retired_reason", kRetiredModuleReason}};
const json kRetiredOff = {{"enabled", false}, {"scope_status", "retired"}, {"retired_reason", kRetiredModuleReason}};

// Covers the places a retired module can sit: settings, rows of its own collection, a group
// configuration and a per-bot configuration. On states come in several forms here, as true, "是"
// and 1.
TEST(RetiredModulesTest, ModulesAreSwitchedOffAndMarkedEverywhere) {
  State s = stateFrom(json::parse(R"({
    "settings": {"lottery": {"enabled": true}, "message-push": {"enabled": "否", "target": "x"}},
    "items": {
      "group-send": [{}, {"enabled": "是", "content": "hi"}],
      "group-authorizations": [{
        "group_id": "30001",
        "group_settings": {"modules": {"global-replace": {}}},
        "account_group_settings": {"20001": {"modules": {"lottery": {"enabled": 1}, "sequence-reply": "x"}}}
      }]
    }
  })"));
  // Replaces the empty object from the JSON with a null pointer, to check that such a row is
  // treated like an empty map and ends up equal to kRetiredOff below.
  s.items["group-send"].Mut(0).values = nullptr;  // a row without values
  retireTwice(s);

  EXPECT_EQ(settingsOf(s, "lottery"), kRetiredOn);
  json push = kRetiredOff;
  push["enabled"] = "否";  // already off by the store's switch test: left as stored
  push["target"] = "x";
  EXPECT_EQ(settingsOf(s, "message-push"), push);

  json rows = rowsJSON(s, "group-send");
  EXPECT_EQ(rows[0], kRetiredOff);
  json sent = kRetiredOn;
  sent["content"] = "hi";
  EXPECT_EQ(rows[1], sent);

  json record = rowsJSON(s, "group-authorizations")[0];
  EXPECT_EQ(record["group_settings"]["modules"]["global-replace"], kRetiredOff);
  EXPECT_EQ(record["account_group_settings"]["20001"]["modules"]["lottery"]["retired_previous_enabled"], true);
  EXPECT_EQ(record["account_group_settings"]["20001"]["modules"]["lottery"]["scope_status"], "retired");
  // A module that is not an object cannot carry marks, so it has to come through unchanged.
  EXPECT_EQ(record["account_group_settings"]["20001"]["modules"]["sequence-reply"], "x");

  EXPECT_TRUE(s.migrations["retired_ghost_runtime_v1"]);
}

TEST(RetiredModulesTest, SpeechPointsAndTransfer) {
  // None of the four legacy keys is present, so the gate at the top of the function must hold and
  // the live sign-in settings stay untouched.
  json only_sign_in = {{"sign_in", true}, {"sign_points", "1"}, {"title_cost", 100}};
  EXPECT_FALSE(retireLegacySpeechRewards(only_sign_in));

  // The map has neither enabled nor speech, yet both appear as false in the result, without memos
  // because nothing was on. The number in speech_points is kept, and transfer, which was on, gets
  // its memo.
  json transfer = {{"transfer", true}, {"speech_points", 3}};
  EXPECT_TRUE(retireLegacySpeechRewards(transfer));
  EXPECT_FALSE(retireLegacySpeechRewards(transfer));
  EXPECT_EQ(transfer, json({{"enabled", false},
                            {"speech", false},
                            {"speech_points", 3},
                            {"speech_reward_scope_status", "retired"},
                            {"speech_reward_retired_reason", kRetiredSpeechPointsReason},
                            {"transfer", false},
                            {"retired_previous_transfer", true},
                            {"transfer_scope_status", "retired"},
                            {"transfer_retired_reason", kRetiredPointsTransferReason}}));

  // The text "TRUE" and the number 1 both read as on, so both memos are expected and the stored
  // forms are replaced by a plain false.
  json speech = {{"enabled", "TRUE"}, {"speech", 1}};
  EXPECT_TRUE(retireLegacySpeechRewards(speech));
  EXPECT_EQ(speech["retired_previous_enabled"], true);
  EXPECT_EQ(speech["retired_previous_speech"], true);
  EXPECT_EQ(speech["enabled"], false);
  EXPECT_EQ(speech["speech"], false);
  // With no transfer key in the input, the transfer block is skipped and leaves no status behind.
  EXPECT_FALSE(speech.contains("transfer_scope_status"));
}

// One document holds self_apply in settings, in a row and in a group module, so a single run has
// to reach all three. The group record has no group_id, which retirement does not need.
TEST(RetiredModulesTest, TitleSelfApplyInSettingsRowsAndGroupModules) {
  State s = stateFrom(json::parse(R"({
    "settings": {"titles": {"self_apply": true, "cost": 5}},
    "items": {
      "titles": [{"self_apply": "是"}, {"name": "no self apply"}],
      "group-authorizations": [{"group_settings": {"modules": {"titles": {"self_apply": false}}}}]
    }
  })"));
  retireTwice(s);
  const json want_on = {{"self_apply", false},
                        {"retired_previous_self_apply", true},
                        {"self_apply_scope_status", "retired"},
                        {"self_apply_retired_reason", kRetiredTitleSelfApplyReason}};
  json settings = want_on;
  // Settings beside self_apply are not part of the retirement and must survive it.
  settings["cost"] = 5;
  EXPECT_EQ(settingsOf(s, "titles"), settings);
  json rows = rowsJSON(s, "titles");
  EXPECT_EQ(rows[0], want_on);
  // A title row without self_apply is compared whole, so any added mark would fail the test.
  EXPECT_EQ(rows[1], json({{"name", "no self apply"}}));
  json module = rowsJSON(s, "group-authorizations")[0]["group_settings"]["modules"]["titles"];
  EXPECT_EQ(module["self_apply"], false);
  // It was already false, so there is no on state to remember, but the status is still written.
  EXPECT_FALSE(module.contains("retired_previous_self_apply"));
  EXPECT_EQ(module["self_apply_scope_status"], "retired");
}

TEST(RetiredModulesTest, TitleRowsAreRetiredWithoutTitleSettings) {
  // No settings are given, so the titles lookup in settings has nothing to retire. The row must be
  // handled on its own and not only when global title settings exist.
  State s = stateFrom({{"items", {{"titles", {{{"self_apply", true}}}}}}});
  retireTwice(s);
  EXPECT_EQ(rowsJSON(s, "titles")[0]["self_apply"], false);
}

TEST(RetiredModulesTest, FlagOnlyOnTheFirstRun) {
  State s;
  // An empty state has nothing to retire; the true answer comes from setting the flag, and the
  // next call finds it set.
  EXPECT_TRUE(migrateRetiredGhostRuntimeLocked(s));
  EXPECT_TRUE(s.migrations["retired_ghost_runtime_v1"]);
  EXPECT_FALSE(migrateRetiredGhostRuntimeLocked(s));
}

TEST(LegacyTipTest, EventMappingAndTargetGroup) {
  // The cases mix padding, upper case, Chinese names and synonyms. The word "welcome" occurs in
  // the first row's keys but is not one of its event names, so it maps to nothing.
  const struct {
    const char* event;
    const char* switch_key;  // nullptr: no mapping
  } events[] = {
      {" JOIN ", "join_welcome"}, {"入群欢迎", "join_welcome"}, {"Decrease", "leave_tip"},
      {"退群提示", "leave_tip"},   {"被踢", "kick_tip"},         {"admin_promote", "admin_set_tip"},
      {"下管提示", "admin_unset_tip"}, {"welcome", nullptr},      {"", nullptr},
  };
  for (const auto& e : events) {
    auto got = legacyTipDestinationFor(e.event);
    if (!e.switch_key) {
      EXPECT_FALSE(got) << e.event;
      continue;
    }
    ASSERT_TRUE(got) << e.event;
    EXPECT_EQ(got->switch_key, e.switch_key);
  }
  EXPECT_EQ(legacyTipDestinationFor("leave")->text_key, "leave_content");

  // The second case merges a padded text, an empty text and a numeric group_id into the one group
  // 30001. The fourth fails because the two fields name different groups, the last because there
  // is no group at all.
  const struct {
    json values;
    const char* want;  // nullptr: none
  } groups[] = {
      {{{"groups", {"30001"}}}, "30001"},
      {{{"groups", {" 30001 ", ""}}, {"group_id", 30001}}, "30001"},
      {{{"group_id", "30001"}}, "30001"},
      {{{"groups", {"30001"}}, {"group_id", "30002"}}, nullptr},
      {{{"groups", {"30001", "30002"}}}, nullptr},
      {json::object(), nullptr},
  };
  for (const auto& g : groups) {
    auto got = uniqueLegacyTipGroup(g.values);
    if (!g.want) {
      EXPECT_FALSE(got) << g.values;
    } else {
      // The fallback text makes a missing result fail as an ordinary mismatch, with the values
      // printed, where dereferencing an empty optional would be undefined.
      EXPECT_EQ(got.value_or("<none>"), g.want) << g.values;
    }
  }
}

// Builds a tip that is switched on and belongs to bot 20001. Keys in extra replace or add to these
// at the top level; a key cannot be removed this way, so a test that needs one gone erases it
// afterwards.
json tip(const char* event, const char* group, json extra = json::object()) {
  json v = {{"event", event}, {"content", "再见{目标昵称}"}, {"enabled", true}, {"self_id", "20001"}, {"groups", {group}}};
  v.update(extra);
  return v;
}

TEST(LegacyTipTest, PlaceableTipMovesIntoTheBotsJoinSwitches) {
  // The bot already has join switches with leave_tip off. The tip is on, so it must win over that
  // value, and no default switches may be mixed into the existing object.
  State s = stateFrom(
      {{"items",
        {{"group-authorizations",
          {{{"group_id", "30001"},
            {"group_settings", {{"modules", {{"media-policy", {{"recall_image", true}}}}}}},
            {"account_group_settings", {{"20001", {{"modules", {{"join-switches", {{"leave_tip", false}}}}}}}}}}}},
         {"tips", {tip("退群提示", "30001")}}}}});
  retireTwice(s);
  json record = rowsJSON(s, "group-authorizations")[0];
  EXPECT_EQ(record["account_group_settings"]["20001"]["modules"]["join-switches"],
            json({{"leave_tip", true}, {"leave_content", "再见{目标昵称}"}}));
  // The tip belongs to one bot, so the configuration shared by the group must not gain the
  // switches.
  EXPECT_FALSE(record["group_settings"]["modules"].contains("join-switches"));

  json moved = rowsJSON(s, "tips")[0];
  EXPECT_EQ(moved["enabled"], false);
  EXPECT_EQ(moved["retired_previous_enabled"], true);
  EXPECT_EQ(moved["scope_status"], "migrated");
  EXPECT_EQ(moved["retired_reason"], kLegacyTipMovedReason);
  EXPECT_EQ(moved["migrated_self_id"], "20001");
  EXPECT_EQ(moved["migrated_group_id"], "30001");
  EXPECT_EQ(moved["migrated_module"], "join-switches");
  EXPECT_EQ(moved["migrated_switch"], "leave_tip");
  // The retired row keeps its text, which makes it a usable backup of what was moved.
  EXPECT_EQ(moved["content"], "再见{目标昵称}");
}

TEST(LegacyTipTest, NewBotEntryStartsFromTheGroupConfiguration) {
  // The features and media-policy parts exist to show that the whole group configuration is copied
  // into the new bot entry, not just its join switches.
  const json group_settings = {{"features", {{"join_welcome", false}}},
                               {"modules", {{"media-policy", {{"recall_image", true}}}}}};
  State s = stateFrom(
      {{"items",
        {{"group-authorizations", {{{"group_id", "30001"}, {"group_settings", group_settings}}}},
         {"tips", {tip("join", "30001", {{"enabled", "否"}}), tip("kick", "30001", {{"self_id", "20002"}})}}}}});
  // Rebuilds the second tip without its enabled key, which the helper sets on every tip. The two
  // tips name different bots, so neither blocks the other although they share one group record.
  s.items["tips"].Mut(1).values = shared([] {
    json v = tip("kick", "30001", {{"self_id", "20002"}});
    v.erase("enabled");  // a tip without a switch was on
    return v;
  }());
  retireTwice(s);
  json record = rowsJSON(s, "group-authorizations")[0];
  json want = group_settings;
  want["modules"]["join-switches"] = DefaultJoinSwitchSettings();
  // The first tip was off, stored as "否"; the moved switch is the boolean false, and the text is
  // still taken over.
  want["modules"]["join-switches"]["join_welcome"] = false;
  want["modules"]["join-switches"]["welcome_content"] = "再见{目标昵称}";
  EXPECT_EQ(record["account_group_settings"]["20001"], want);
  EXPECT_EQ(record["group_settings"], group_settings);  // the copy is deep
  // The second tip had no enabled key, which placeTip reads as on. Both tips edit the same record
  // in turn, so this also shows that the second edit keeps the first bot's entry.
  EXPECT_EQ(record["account_group_settings"]["20002"]["modules"]["join-switches"]["kick_tip"], true);
  // The tip was off before it moved, so there is nothing to remember.
  EXPECT_FALSE(rowsJSON(s, "tips")[0].contains("retired_previous_enabled"));
}

// With no group_settings to copy, the new bot entry starts from the built-in configuration, and
// just the two keys of the tip differ from it.
TEST(LegacyTipTest, RecordWithoutGroupSettingsGetsTheDefaultConfiguration) {
  State s = stateFrom({{"items",
                        {{"group-authorizations", {{{"group_id", "30001"}}}},
                         {"tips", {tip("admin_set", "30001")}}}}});
  retireTwice(s);
  json want = DefaultGroupConfiguration();
  want["modules"]["join-switches"]["admin_set_tip"] = true;
  want["modules"]["join-switches"]["admin_set_content"] = "再见{目标昵称}";
  EXPECT_EQ(rowsJSON(s, "group-authorizations")[0]["account_group_settings"]["20001"], want);
}

TEST(LegacyTipTest, AmbiguousTipsArePutAside) {
  // The third record's " 30002" is read as 30002 after trimming, so that group has two owners. The
  // last two tips aim at 30001 but yield no target, so they are not counted as rivals of each
  // other.
  State s = stateFrom({{"items",
                        {{"group-authorizations",
                          {{{"group_id", "30001"}}, {{"group_id", "30002"}}, {{"group_id", " 30002"}}}},
                         {"tips",
                          {tip("join", "30001"),                           // same bot, group and notice ...
                           tip("入群", "30001"),                           // ... as this one
                           tip("leave", "30002"),                          // two group records
                           tip("leave", "30003"),                          // no group record
                           tip("farewell", "30001"),                       // no mapping
                           tip("leave", "30001", {{"group_id", "30009"}}),  // two target groups
                           tip("leave", "30001", {{"self_id", ""}})}}}}});  // no bot
  retireTwice(s);
  for (const auto& t : rowsJSON(s, "tips")) {
    EXPECT_EQ(t["scope_status"], "quarantined") << t;
    EXPECT_EQ(t["retired_reason"], kLegacyTipQuarantinedReason) << t;
    EXPECT_EQ(t["enabled"], false) << t;
  }
  // Putting a tip aside must not leave a half-made bot entry in any group record.
  for (const auto& r : rowsJSON(s, "group-authorizations")) EXPECT_FALSE(r.contains("account_group_settings")) << r;
}

TEST(LegacyTipTest, DecidedTipsStaySwitchedOff) {
  // Both tips would be rivals for join_welcome in a group with one record, but their status
  // settles them before any target is considered. They are still on, so the run has to switch them
  // off.
  State s = stateFrom({{"items",
                        {{"group-authorizations", {{{"group_id", "30001"}}}},
                         {"tips",
                          {tip("join", "30001", {{"scope_status", "migrated"}, {"retired_reason", "旧原因"}}),
                           tip("join", "30001", {{"scope_status", "quarantined"}})}}}}});
  retireTwice(s);
  json tips = rowsJSON(s, "tips");
  EXPECT_EQ(tips[0]["scope_status"], "migrated");
  // The stored reason is passed back in when the tip is marked again, so it is not replaced by the
  // standard text.
  EXPECT_EQ(tips[0]["retired_reason"], "旧原因");
  EXPECT_EQ(tips[0]["enabled"], false);
  EXPECT_EQ(tips[1]["enabled"], false);
  // A decided tip without a reason is not given one.
  EXPECT_FALSE(tips[1].contains("retired_reason"));
  // Neither counted as open, and neither moved again.
  EXPECT_FALSE(rowsJSON(s, "group-authorizations")[0].contains("account_group_settings"));
}

// A moved tip keeps its text as written; the group-record migration shows it
// in display form at the next run, and the run after that changes nothing.
TEST(LegacyTipTest, MovedTextIsNormalisedAtTheNextRun) {
  State s = stateFrom({{"items",
                        {{"group-authorizations", {{{"group_id", "30001"}}}},
                         {"tips", {tip("leave", "30001", {{"content", "再见[对方昵称]"}})}}}}});
  // This run moves the text as written: the step that converts group records has already passed
  // over the record when the tip arrives in it.
  EXPECT_TRUE(ensureBuiltInSettingsLocked(s));
  // Reads the state anew on each call, so the same lambda shows the text before and after the
  // second run.
  auto text = [&] {
    return rowsJSON(s, "group-authorizations")[0]["account_group_settings"]["20001"]["modules"]["join-switches"]
                   ["leave_content"];
  };
  EXPECT_EQ(text(), "再见[对方昵称]");
  EXPECT_TRUE(ensureBuiltInSettingsLocked(s));
  EXPECT_EQ(text(), "再见{目标昵称}");
  // Once the text is in display form, a third run must find nothing to do; otherwise each start
  // would report a change.
  EXPECT_FALSE(ensureBuiltInSettingsLocked(s));
}

}  // namespace
}  // namespace suite
