/*
 * Pins the order in which switches and module settings are looked up, and how loosely typed row
 * fields are read as text. Most checks are tables of input and expected result, and a failing
 * entry prints its input. The last test covers normalizeDailyClock from the daily clock header
 * instead of the group readers.
 */
#include "suite/group_reading.h"

#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/daily_clock.h"

namespace suite {
namespace {

using nlohmann::json;

TEST(GroupReading, ManagedByBot) {
  const std::vector<std::tuple<json, const char*, bool>> cases = {
      {json::object(), "10001", true},  // no switch at all: on
      {json{{"enabled", "1"}}, "10001", true},
      {json{{"enabled", false}}, "10001", false},
      {json{{"enabled", nullptr}}, "10001", false},
      {json{{"account_group_settings", {{"10001", {{"enabled", "开启"}}}}}}, " 10001 ", true},
      {json{{"account_group_settings", {{"10001", {{"enabled", 0}}}}}}, "10001", false},
      // Another bot's switch and none of this bot's: off.
      {json{{"account_group_settings", {{"10002", {{"enabled", true}}}}}}, "10001", false},
      // The bot's entry without a switch falls back to the record-wide one.
      {json{{"account_group_settings", {{"10001", json::object()}}}}, "10001", true},
      // The record-wide switch off overrules the bot's own.
      {json{{"enabled", false}, {"account_group_settings", {{"10001", {{"enabled", true}}}}}}, "10001", false},
  };
  for (const auto& [record, bot, want] : cases) EXPECT_EQ(GroupManagedByBot(record, bot), want) << record.dump();
  // The same record as the last table entry, but true here: the bot's own switch is returned
  // before the record-wide one is looked at. GroupManagedByBot is false for it because it needs
  // both.
  EXPECT_TRUE(BotGroupSwitchOn(json{{"enabled", false}, {"account_group_settings", {{"10001", {{"enabled", true}}}}}},
                               "10001"));
}

// Covers the choice between the bot's entry and the group's settings, a null record, and the
// defaults. The defaults check passes true as the fallback, so getting false proves that the key
// really is in the defaults.
TEST(GroupReading, ModuleSettingsInForce) {
  json record = {{"group_settings", {{"modules", {{"behavior", {{"quote_reply", true}}}}}}},
                 {"account_group_settings", {{"10001", {{"modules", {{"behavior", {{"silent", true}}}}}}}}}};
  json globals = {{"silent", false}, {"quote_reply", false}};
  // The bot's own entry hides group_settings, so quote_reply keeps the global false although the
  // group sets it to true.
  EXPECT_EQ(ModuleSettingsOverRecord(globals, &record, "10001", "behavior"),
            (json{{"silent", true}, {"quote_reply", false}}));
  // Another bot reads the group's settings.
  EXPECT_EQ(ModuleSettingsOverRecord(globals, &record, "10002", "behavior"),
            (json{{"silent", false}, {"quote_reply", true}}));
  EXPECT_EQ(ModuleSettingsOverRecord(globals, nullptr, "10001", "behavior"), globals);
  // Without a store the defaults hold.
  EXPECT_EQ(ModuleGlobalSettings(nullptr, "behavior").value("silent", true), false);
}

TEST(GroupReading, RowScope) {
  EXPECT_TRUE(RowAccountMatches(json{{"self_id", " 10001 "}}, "10001"));
  EXPECT_TRUE(RowAccountMatches(json{{"self_id", 10001}}, "10001"));
  EXPECT_FALSE(RowAccountMatches(json::object(), "10001"));
  // A missing self_id reads as empty text, which equals the trimmed blank bot.
  EXPECT_TRUE(RowAccountMatches(json::object(), " "));
  // Numbers in the list must read as the same text as the string form, including 234567.0, which
  // has to lose its fraction to match.
  const std::vector<std::tuple<json, bool>> groups = {
      {json("123456; 234567"), true},
      {json::array({" 234567 "}), true},
      {json::array({234567}), true},
      {json::array({234567.0}), true},
      {json("123456\t234567"), false},  // a tab parts nothing
      {json::array(), false},
      {json(nullptr), false},
  };
  for (const auto& [g, want] : groups) EXPECT_EQ(RowGroupsHold(json{{"groups", g}}, "234567"), want) << g.dump();
  // A blank group is refused before the list is read, so even a list holding an empty text does
  // not match.
  EXPECT_FALSE(RowGroupsHold(json{{"groups", json::array({""})}}, ""));
}

TEST(DailyClockText, ChatFormsAndTexts) {
  const std::vector<std::tuple<const char*, const char*>> cases = {
      {"8:5", "08:05"},         {"23时58分", "23:58"},
      {"7点30", "07:30"},       {" 8 点 16 分 ", "08:16"},
      {"24:00", "时间必须在 00:00 到 23:59 之间"},
      {"8.16", "时间格式应为 23时58分 或 23:58"},
      {"123:00", "时间格式应为 23时58分 或 23:58"},
      {"8:16秒", "时间格式应为 23时58分 或 23:58"},
  };
  // One column serves both outcomes: the normalised time on success, the error message on failure.
  // 24:00 has the right form and fails on range, while 123:00 already fails on form.
  for (const auto& [in, want] : cases) {
    auto r = normalizeDailyClock(in);
    EXPECT_EQ(r ? *r : r.error().message(), want) << in;
  }
}

}  // namespace
}  // namespace suite
