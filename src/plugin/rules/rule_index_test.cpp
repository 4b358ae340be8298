/*
 * Checks that cached rule and menu lookups follow edits of the store, and that an index survives
 * edits made elsewhere. The table-driven tests read once to fill the cache, apply an edit, then
 * read again and compare. Their steps build on each other, so the order within a table matters.
 */
#include "plugin/rules/rule_index.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/dispatch/testing_manager.h"

namespace plugin::rules {
namespace {

using nlohmann::json;

constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";

// Reads through the manager and edits through the store, so a lookup learns of a change only from
// the store itself.
class RuleIndexTest : public plugin::testing::CommandFixture {
 protected:
  // The patterns scopedRules answers for the bot and group, in order.
  std::vector<std::string> patterns(const CollectionSpec& spec) {
    std::vector<std::string> out;
    const ScopedRules r = scopedRules(*m_, spec, kBot, kGroup);
    if (r.rows == nullptr) return out;
    // The suffix makes the kind visible, so an edit of the match type alone changes the result.
    for (const auto& row : *r.rows) out.push_back(row->pattern + (row->kind == MatchKind::kRegex ? " regex" : ""));
    return out;
  }
  // Sets the key on the rows of the whole collection. The value is copied, not moved, because the
  // callback may run for more than one row.
  void setAll(std::string_view collection, const char* key, json value) {
    ASSERT_TRUE(store_->UpdateItems(collection, [&](json& v) {
      v[key] = value;
      return true;
    }));
  }
};

// The index is kept between messages: each edit of a collection shows in
// the next read. Every step reads first, so a stale index would answer.
TEST_F(RuleIndexTest, ScopedRulesFollowEveryEditOfTheirCollection) {
  // The four specs cover per-group and bot-wide collections, each with and without the enabled
  // switch.
  for (const CollectionSpec* spec : {&kAdvertising, &kGlobalAdvertising, &kQA, &kGlobalQA}) {
    SCOPED_TRACE(std::string(spec->name));
    const std::string collection(spec->name);
    const std::string key(spec->patternKey);
    struct Step {
      const char* name;
      std::function<void()> edit;
      std::vector<std::string> want;
    };
    json row = {{"self_id", kBot}, {key, "甲"}, {"enabled", true}};
    // Per-group rows are indexed only under the groups they name; without this the row would be in
    // no scope.
    if (spec->perGroup) row["groups"] = json::array({kGroup});
    const std::vector<std::string> none;
    // Rows carry over from step to step. Switching off hides the row only where the spec is
    // switched, so the question collections still answer it. The second row is added from the
    // unedited original, which is why it shows as a containment row beside the regex one.
    const std::vector<Step> steps = {
        {"added", [&] { addRow(collection, row); }, {"甲"}},
        {"pattern edited", [&] { setAll(collection, key.c_str(), "乙"); }, {"乙"}},
        {"match type edited", [&] { setAll(collection, "match_type", "regex"); }, {"乙 regex"}},
        {"switched off", [&] { setAll(collection, "enabled", false); },
         spec->switched ? none : std::vector<std::string>{"乙 regex"}},
        {"switched on", [&] { setAll(collection, "enabled", true); }, {"乙 regex"}},
        {"another bot's", [&] { setAll(collection, "self_id", "10009"); }, none},
        {"this bot's again", [&] { setAll(collection, "self_id", kBot); }, {"乙 regex"}},
        {"a second row", [&] { addRow(collection, row); }, {"甲", "乙 regex"}},  // newest first
        {"deleted", [&] { ASSERT_TRUE(store_->DeleteItems(collection, [](const datastore::Item&) { return true; })); },
         none},
    };
    for (const auto& s : steps) {
      (void)patterns(*spec);
      s.edit();
      EXPECT_EQ(patterns(*spec), s.want) << s.name;
    }
  }
  // A per-group row that leaves the group leaves its scope.
  addRow("qa", {{"self_id", kBot}, {"question", "丙"}, {"groups", {kGroup}}});
  // The loop's last step emptied the collection, so this row stands alone.
  EXPECT_EQ(patterns(kQA), std::vector<std::string>{"丙"});
  // The row is now filed under another group's key, and the scope of the tested group no longer
  // exists in the rebuilt index.
  setAll("qa", "groups", json::array({"29999"}));
  EXPECT_TRUE(patterns(kQA).empty());
}

TEST_F(RuleIndexTest, AnEditElsewhereKeepsTheIndex) {
  addRow("qa", {{"self_id", kBot}, {"question", "甲"}, {"groups", {kGroup}}});
  // Holding this result keeps the old index alive, so a rebuilt one could not reuse its address
  // and pass the pointer comparison below.
  const ScopedRules before = scopedRules(*m_, kQA, kBot, kGroup);
  addRow("global-qa", {{"self_id", kBot}, {"question", "乙"}});
  // Settings stored under the collection's own name must not count as a change of its rows either.
  ASSERT_TRUE(store_->UpdateSettings("qa", {{"enabled", true}}));
  EXPECT_EQ(scopedRules(*m_, kQA, kBot, kGroup).keep, before.keep);
}

TEST_F(RuleIndexTest, MenuRowFollowsEveryEditOfTheMenus) {
  // A row without a response gives "?", which keeps it distinct from finding no row at all.
  auto found = [&](std::string_view word) {
    auto row = menuRow(*m_, word);
    return row ? row->Values().value("response", std::string("?")) : std::string("none");
  };
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::string menu, renamed;  // what 菜单 and 帮助 find
  };
  // Both words are checked after each step, so the rename has to drop the old word as well as add
  // the new one.
  const std::vector<Step> steps = {
      {"added",
       [&] {
         addRow("menu-management", {{"command", "菜单"}, {"response", "一"}, {"enabled", true}});
       },
       "一", "none"},
      {"response edited", [&] { setAll("menu-management", "response", "二"); }, "二", "none"},
      {"switched off", [&] { setAll("menu-management", "enabled", false); }, "none", "none"},
      {"switched on", [&] { setAll("menu-management", "enabled", true); }, "二", "none"},
      {"renamed", [&] { setAll("menu-management", "command", "帮助"); }, "none", "二"},
      {"deleted",
       [&] { ASSERT_TRUE(store_->DeleteItems("menu-management", [](const datastore::Item&) { return true; })); },
       "none", "none"},
  };
  for (const auto& s : steps) {
    (void)found("菜单");
    (void)found("帮助");
    // The reads above have cached a table of the state before this edit, including the words it
    // lacks; a stale table would fail the checks below.
    s.edit();
    EXPECT_EQ(found("菜单"), s.menu) << s.name;
    EXPECT_EQ(found("帮助"), s.renamed) << s.name;
  }
}

}  // namespace
}  // namespace plugin::rules
