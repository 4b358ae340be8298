/*
 * Runs the merges first as pure functions on hand-built rows, then against a real store file in a
 * temporary directory. The pure tests stamp their rows kThen and merge at kNow, so updated_at
 * tells whether a merge touched a row; two of them feed the result into a second merge, which must
 * change nothing. The store tests watch the same rules from outside: revision steps count saves,
 * the log shows audit entries, and StoreOptions hooks make a save or an id draw fail. Exact
 * default counts are pinned here, so adding or dropping a default means changing these numbers
 * too.
 */
#include "suite/defaults_merge.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "base/time.h"
#include "datastore/testing_store.h"
#include "datastore/values.h"
#include "suite/default_commands.h"
#include "suite/default_menus.h"
#include "suite/default_prompts.h"
#include "suite/template_variables.h"

namespace suite {

using datastore::cloneMap;
using datastore::Item;
using datastore::MenuCustomizedRule;
using datastore::Store;
using datastore::storeField;
using datastore::storeInteger;
using datastore::StoreOptions;

namespace {

using json = nlohmann::json;

// The two times must differ: a row still at kThen was left alone, a row at kNow was added or
// repaired.
const base::SystemTime kThen = base::FromUnixSeconds(1'700'000'000);
const base::SystemTime kNow = base::FromUnixSeconds(1'800'000'000);

// Values are held as a shared const object, so a test that alters a row has to copy the JSON,
// change the copy and install a new pointer.
Item row(const std::string& id, json values) {
  Item r;
  r.id = id;
  r.module = "m";
  r.values = std::make_shared<const json>(std::move(values));
  r.created_at = kThen;
  r.updated_at = kThen;
  return r;
}

// The number lives behind a shared_ptr so that copies of the returned function continue one
// sequence. Each call to counter() starts again at id1, so two merges in one test can hand out the
// same id.
RowIdSource counter() {
  auto n = std::make_shared<int>(0);
  return [n]() -> base::Result<std::string> { return "id" + std::to_string(++*n); };
}

// Turns the count list into a map for lookup by name. Indexing it with an absent name gives 0, so
// the whole-map comparisons are what prove that a count is really reported.
std::map<std::string, int64_t> counts(const DefaultsMerge& m) {
  return std::map<std::string, int64_t>(m.counts.begin(), m.counts.end());
}

// First row whose field is text exactly equal to value, without trimming; the type check keeps a
// number from throwing in get. The pointer leads into rows and dies when that vector is changed or
// destroyed.
const Item* findBy(const std::vector<Item>& rows, const std::string& field, const std::string& value) {
  for (const auto& r : rows) {
    const json& v = storeField(r.Values(), field);
    if (v.is_string() && v.get<std::string>() == value) return &r;
  }
  return nullptr;
}

TEST(DefaultsMerge, FreshCollectionsGetEveryDefaultOnce) {
  struct Case {
    const char* name;
    // The three cores share one signature, so a plain function pointer lets the same checks run on
    // each collection.
    DefaultsMerge (*core)(const std::vector<Item>&, const std::vector<json>&, base::SystemTime, const RowIdSource&);
    std::vector<json> defaults;
    std::map<std::string, int64_t> fresh_counts;
  };
  const Case cases[] = {
      {"commands", mergeDefaultCommandRows, DefaultGlobalCommands(),
       {{"added", 364}, {"defaulted_permissions", 0}, {"removed_retired", 0}}},
      {"prompts", mergeDefaultPromptRows, DefaultGlobalPrompts(),
       {{"added", 98}, {"removed_retired", 0}, {"updated_variables", 0}}},
      {"menus", mergeDefaultMenuRows, DefaultGlobalMenus(),
       {{"added", 38}, {"removed_menu_modes", 0}, {"removed_retired", 0}, {"updated_references", 0},
        {"updated_shop_menu", 0}, {"updated_sorts", 0}, {"updated_stale_menus", 0}, {"updated_variables", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty collection makes each default a missing one, so the result must be the defaults in
    // their own order.
    auto first = c.core({}, c.defaults, kNow, counter());
    ASSERT_FALSE(first.error);
    EXPECT_TRUE(first.Changed());
    EXPECT_EQ(first.added, static_cast<int>(c.defaults.size()));
    EXPECT_EQ(counts(first), c.fresh_counts);
    ASSERT_EQ(first.rows.size(), c.defaults.size());
    for (size_t i = 0; i < first.rows.size(); ++i) {
      EXPECT_EQ(first.rows[i].created_at, kNow);
      EXPECT_EQ(first.rows[i].updated_at, kNow);
      // Ids are drawn in row order, one per added default: row 0 gets id1, row 1 gets id2. A spare
      // draw would shift the rest.
      EXPECT_EQ(first.rows[i].id, "id" + std::to_string(i + 1));
      EXPECT_EQ(first.rows[i].Values(), *cloneMap(c.defaults[i]));
    }
    // The defaults are current by their own repairs: a second merge is a no-op.
    auto second = c.core(first.rows, c.defaults, kNow, counter());
    EXPECT_FALSE(second.Changed());
    EXPECT_EQ(second.added, 0);
    // This compares shared pointers, not JSON text: an untouched row must keep its very values
    // object, so even an equal copy would fail.
    for (size_t i = 0; i < second.rows.size(); ++i) EXPECT_EQ(second.rows[i].values, first.rows[i].values);
  }
}

// Starts from a complete set, then takes three defaults away in different ways: 签到 is deleted, 踢出
// is replaced by an unmarked row and 禁言 is renamed. Just the deleted one may return.
TEST(DefaultsMerge, DeletedDefaultComesBackOperatorRowsCount) {
  const auto defaults = DefaultGlobalCommands();
  auto rows = mergeDefaultCommandRows({}, defaults, kThen, counter()).rows;
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const Item& r) { return r.Values().at("original_command") == "签到"; }),
             rows.end());
  // An operator's own row for 踢出 (no default mark) keeps the default away.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const Item& r) { return r.Values().at("original_command") == "踢出"; }),
             rows.end());
  // The spaces around the name matter: the presence check has to trim before comparing, or a
  // second 踢出 would be added.
  rows.push_back(row("own", {{"original_command", " 踢出 "}, {"custom_command", "T"}, {"permission", "群主"}}));
  // A renamed default row is found by its source_key.
  for (auto& r : rows) {
    if (r.Values().at("original_command") == "禁言") {
      // Copying the whole object keeps source_key, which is what still ties the renamed row to its
      // default.
      json v = r.Values();
      v["original_command"] = "别名";
      r.values = std::make_shared<const json>(v);
    }
  }
  auto merged = mergeDefaultCommandRows(rows, defaults, kNow, counter());
  // 踢出 is covered by the operator's row and 别名 by its source_key, which leaves 签到 as the one
  // addition.
  EXPECT_EQ(merged.added, 1);
  const Item* back = findBy(merged.rows, "original_command", "签到");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->created_at, kNow);
  EXPECT_EQ(merged.rows.back().id, back->id);  // appended at the end
}

// Each row isolates one case of the permission repair. The source mark decides how far it may go:
// marked rows can have a non-empty permission rewritten and get a new permission_contract, while
// an unmarked row at most has an empty permission filled in.
TEST(DefaultsMerge, CommandRetiredAndPermissionRepairs) {
  const auto defaults = DefaultGlobalCommands();
  std::vector<Item> rows = {
      row("r1", {{"original_command", "重启框架"}, {"source", "anything"}}),
      row("r2", {{"original_command", " 设置加我 "}}),
      row("a", {{"original_command", "签到"}, {"source", "legacy-global-command"}, {"permission", "插件主人"}}),
      row("b", {{"original_command", "我的签到"}, {"source", "legacy-global-command"}, {"permission", "超管"},
                {"permission_contract", "old"}}),
      row("c", {{"original_command", "我的馒头"}, {"permission", ""}}),
      row("d", {{"original_command", "兑换馒头"}, {"permission", "插件主人"}}),
      row("e", {{"original_command", "开启群管"}, {"custom_command", "开群"}, {"source", "legacy-global-command"},
                {"permission", "群主"}, {"permission_contract", "20250101"}}),
      row("f", {{"original_command", "测试整点报时"}, {"source", "legacy-global-command"}, {"permission", "群主"}}),
      row("g", {{"original_command", "签到"}, {"source", "legacy-global-command"}, {"permission", 5}}),
      row("h", {{"original_command", 42}, {"permission", ""}}),
      row("i", {{"original_command", "自定义"}, {"source", "legacy-global-command"}, {"permission", ""}}),
  };
  auto merged = mergeDefaultCommandRows(rows, defaults, kNow, counter());
  ASSERT_FALSE(merged.error);
  // r1 goes although its source is not a default mark, and r2 goes although its name has spaces
  // around it: a retired command is recognised by its trimmed name.
  EXPECT_EQ(counts(merged)["removed_retired"], 2);
  // Despite its name this returns a copy of the row's whole values object, or null when the row is
  // gone. Indexing the copy with an absent key yields null, so a missing field fails the
  // comparison instead of throwing.
  auto perm = [&](const std::string& id) {
    for (const auto& r : merged.rows) {
      if (r.id == id) return r.Values();
    }
    return json();
  };
  // The stored word matters, not just the mark: a has its 插件主人 replaced by 普通成员, while b below
  // keeps 超管 and has only its contract renewed.
  EXPECT_EQ(perm("a")["permission"], "普通成员");
  EXPECT_EQ(perm("a")["permission_contract"], "20260826-v2");
  EXPECT_EQ(perm("b")["permission"], "超管");
  EXPECT_EQ(perm("b")["permission_contract"], "20260826-v2");
  EXPECT_EQ(perm("c")["permission"], "普通成员");
  EXPECT_FALSE(perm("c").contains("permission_contract"));
  EXPECT_EQ(perm("d")["permission"], "插件主人");  // the operator's word stays
  // An outdated contract lets the permission move from 群主 to 超管, but the operator's trigger 开群 in
  // the same row must survive the repair.
  EXPECT_EQ(perm("e")["permission"], "超管");
  EXPECT_EQ(perm("e")["custom_command"], "开群");
  EXPECT_EQ(perm("f")["permission"], "副群主");
  EXPECT_EQ(perm("g")["permission"], "普通成员");  // not text counts as empty
  EXPECT_EQ(perm("h")["original_command"], 42);   // kept, untouched
  EXPECT_EQ(perm("i")["permission"], "");         // no default to fill in
  EXPECT_EQ(perm("i")["permission_contract"], "20260826-v2");
  // Stamps: a b e f g i (6); empty fill: c (1).
  EXPECT_EQ(counts(merged)["defaulted_permissions"], 7);
  // Added rows pass through this loop as well; they carry kNow from their creation.
  for (const auto& r : merged.rows) {
    if (r.id == "d" || r.id == "h") {
      EXPECT_EQ(r.updated_at, kThen) << r.id;  // untouched rows keep their time
    } else {
      EXPECT_EQ(r.updated_at, kNow) << r.id;
    }
  }
  // a and g share the name 签到, and 自定义 and 42 are no defaults, so eight marked or filled
  // candidates shrink to six names: 364 - 6 = 358.
  EXPECT_EQ(merged.added, 358);  // six default names are present
  // A second merge leaves every repaired row alone.
  auto again = mergeDefaultCommandRows(merged.rows, defaults, kNow, counter());
  // Needs the contract stamp to be stored: without it the marked rows would count as outdated
  // again on each start.
  EXPECT_FALSE(again.Changed());
}

// The same older check-in text is given to a marked and an unmarked row. The marked one is moved
// to the current default, the unmarked one just has its variables rewritten, since its wording
// belongs to the operator.
TEST(DefaultsMerge, PromptVariablesAndOlderCheckinTexts) {
  const auto defaults = DefaultGlobalPrompts();
  const std::string older = "签到成功，获得 [签到获得金币] 金币\n当前金币：{coin_balance}\n{mantou_status}\n当前馒头：{mantou_balance}";
  std::vector<Item> rows = {
      row("legacy", {{"command", "开启群管"}, {"prompt", "群号：[消息群号]"}, {"enabled", false}}),
      row("checkin", {{"command", "签到"}, {"source", "legacy-global-prompt"}, {"prompt", older}}),
      row("own", {{"command", " 签到 "}, {"prompt", older}}),
      row("at", {{"command", "签到"}, {"source", "legacy-global-prompt"},
                 {"prompt", "{avatar}\n@{签到用户名称}，签到成功！\n====================\n● 今日第 {checkin_rank} 位签到\n"
                            "● 获得金币：{coin_award}\n● 当前金币：{coin_balance}\n● 累计签到：{checkin_total} 天\n"
                            "● 本月已签：{checkin_month} 天\n● {mantou_status}\n● 当前馒头：{mantou_balance}\n{checkin_time}"}}),
      row("number", {{"command", "禁言"}, {"prompt", 7}}),
      row("retired", {{"command", "验证码审核"}, {"source", "legacy-global-prompt"}}),
      row("retired_command", {{"command", "重启框架"}}),
  };
  auto merged = mergeDefaultPromptRows(rows, defaults, kNow, counter());
  auto values = [&](const std::string& id) {
    for (const auto& r : merged.rows) {
      if (r.id == id) return r.Values();
    }
    return json();
  };
  // Taken from the defaults rather than spelled out, so rewording the current check-in text does
  // not break this test.
  std::string current_checkin;
  for (const auto& d : defaults) {
    if (d["command"] == "签到") current_checkin = d["prompt"];
  }
  // Two changes in one step: the square brackets become braces, and the variable 消息群号 takes its
  // display name 当前群号.
  EXPECT_EQ(values("legacy")["prompt"], "群号：{当前群号}");
  EXPECT_EQ(values("legacy")["enabled"], false);
  EXPECT_EQ(values("checkin")["prompt"], current_checkin);
  EXPECT_EQ(values("at")["prompt"], current_checkin);
  EXPECT_EQ(values("own")["prompt"], DisplayTemplateVariables(older));
  // Guards the line above: were the two texts equal, the test could not tell a rewrite of
  // variables from a replacement by the default.
  EXPECT_NE(values("own")["prompt"], current_checkin);
  EXPECT_EQ(values("number")["prompt"], 7);
  EXPECT_TRUE(values("retired").is_null());
  EXPECT_TRUE(values("retired_command").is_null());
  auto c = counts(merged);
  // One row carries the default source and the other has none, yet both go; the command name is
  // enough.
  EXPECT_EQ(c["removed_retired"], 2);
  // legacy, checkin, own and at. Replacing an older check-in text is counted here too, as there is
  // no separate count for it; the numeric prompt is not touched and not counted.
  EXPECT_EQ(c["updated_variables"], 4);
  // 开启群管, 签到 (own row) and 禁言 are present as names: 95 added.
  EXPECT_EQ(merged.added, 95);
}

// Puts one row per repair into a single merge, so it also shows that the repairs do not disturb
// each other and that each changed row lands under the expected count.
TEST(DefaultsMerge, MenuRepairs) {
  const auto defaults = DefaultGlobalMenus();
  // Returns a copy of the default, free to be altered, or null for an unknown key.
  auto def = [&](const std::string& key) {
    for (const auto& d : defaults) {
      if (d["source_key"] == key) return d;
    }
    return json();
  };
  // Copying a default and ageing its response keeps source_key and the other fields, so the row is
  // still recognised as that default.
  json stale = def("群管系统");
  stale["response"] = "群管系统\n-踢出+QQ";
  json protected_menu = def("发言系统");
  protected_menu["response"] = "-设置加我+QQ\n[对方QQ]";
  protected_menu["customized"] = true;
  json not_protected = def("语音系统");
  not_protected["response"] = "-设置加我";
  not_protected["customized"] = "true";  // only the boolean protects
  // Each root line pairs entries with ┊, so retiring 超管监控 must drop the separator with it and
  // leave 授权管理 alone on its line.
  json root = def("群管菜单");
  root["response"] = "标题\n授权管理 ┊ 超管监控\n====感谢使用====";
  // No source_key here: retired entries are still cut, so 中英互译 loses its line and 甲 ┊ 资料修改 shrinks
  // to 甲.
  json own_root = {{"command", "群管菜单"}, {"response", "标题\n中英互译\n甲 ┊ 资料修改"}};
  json qa = def("问答系统");
  // Current enough for the stale rule, but the 正则问 line is missing and an
  // old note is left.
  std::string qa_text = qa["response"];
  // The line must exist in the current default; otherwise find gives npos and replace throws
  // out_of_range, ending the test here.
  qa_text.replace(qa_text.find("\n- 正则问+表达式#回答"), std::string("\n- 正则问+表达式#回答").size(), "");
  qa_text += "\n图片永久有效";
  qa["response"] = qa_text;
  json self_recall = {{"command", "自身撤回"}, {"response", "头\n-撤回自身总开\n-开启撤回自身"}, {"menu_mode", 1}};
  json shop = def("商店系统");
  shop["response"] = "积分商城\n-兑换商品+[ID]";
  std::vector<Item> rows = {
      row("stale", stale),
      row("protected", protected_menu),
      row("unprotected", not_protected),
      row("root", root),
      row("own_root", own_root),
      row("qa", qa),
      row("self", self_recall),
      row("shop", shop),
      row("gone1", {{"command", "中英互译"}}),
      row("gone2", {{"command", "x"}, {"source_key", " 管理记录 "}}),
      row("weird", {{"command", 3}, {"response", json::array()}, {"customized", true}}),
  };
  auto merged = mergeDefaultMenuRows(rows, defaults, kNow, counter());
  ASSERT_FALSE(merged.error);
  auto values = [&](const std::string& id) {
    for (const auto& r : merged.rows) {
      if (r.id == id) return r.Values();
    }
    return json();
  };
  EXPECT_EQ(values("stale")["response"], def("群管系统")["response"]);
  // Protection covers the wording, not the variables: the old command line stays, while [对方QQ]
  // still becomes {目标QQ}.
  EXPECT_EQ(values("protected")["response"], "-设置加我+QQ\n{目标QQ}");
  EXPECT_EQ(values("unprotected")["response"], def("语音系统")["response"]);
  // The missing entry 娱乐互动 goes in above the closing ==== line, not at the end of the text.
  EXPECT_EQ(values("root")["response"], "标题\n授权管理\n娱乐互动\n====感谢使用====");
  EXPECT_EQ(values("own_root")["response"], "标题\n甲");  // no feature menus added to an operator's root
  EXPECT_EQ(values("qa")["response"], def("问答系统")["response"]);
  // Only the line for the retired switch is cut; the title and the line after it stay as they
  // were.
  EXPECT_EQ(values("self")["response"], "头\n-开启撤回自身");
  EXPECT_FALSE(values("self").contains("menu_mode"));
  EXPECT_EQ(values("shop")["response"], def("商店系统")["response"]);
  EXPECT_TRUE(values("gone1").is_null());
  EXPECT_TRUE(values("gone2").is_null());
  EXPECT_EQ(values("weird")["response"], json::array());

  auto c = counts(merged);
  EXPECT_EQ(c["removed_retired"], 2);
  // stale and unprotected. The protected row has an old text too but is not counted.
  EXPECT_EQ(c["updated_stale_menus"], 2);
  EXPECT_EQ(c["updated_references"], 4);  // root, own root, qa, self-recall
  EXPECT_EQ(c["updated_shop_menu"], 1);
  // Just the protected row: its response was kept and then had a variable rewritten.
  EXPECT_EQ(c["updated_variables"], 1);
  EXPECT_EQ(c["removed_menu_modes"], 1);
  EXPECT_EQ(c["updated_sorts"], 0);
  for (const auto& r : merged.rows) {
    // Rows still created at kThen are the ones passed in, and each of them except weird was
    // repaired, so each must carry the new time. Added defaults were created at kNow and are
    // skipped.
    if (r.id != "weird" && r.created_at == kThen) {
      EXPECT_EQ(r.updated_at, kNow) << r.id;
    }
  }
  // The malformed row keeps exactly its three fields, so no repair fills in a sort or any other
  // default value.
  EXPECT_EQ(values("weird").size(), 3u);
}

TEST(DefaultsMerge, MenuLegacySortsRenumbered) {
  const auto defaults = DefaultGlobalMenus();
  std::vector<Item> rows;
  for (size_t i = 0; i < defaults.size(); ++i) {
    json v = *cloneMap(defaults[i]);
    const int p = static_cast<int>(i + 1);
    // Positions 27 to 37 are stored one too high: 27 as 28, up to 37 as 38. Position 38 keeps its
    // own 38, so two rows share that number and sort alone cannot tell which to move. The values
    // are doubles because that is how numbers come back from the file.
    v["sort"] = static_cast<double>(p >= 27 && p <= 37 ? p + 1 : p);
    rows.push_back(row("m" + std::to_string(p), v));
  }
  auto merged = mergeDefaultMenuRows(rows, defaults, kNow, counter());
  // Positions 27 to 37 make 11 rows; the other 27 already have the right number.
  EXPECT_EQ(counts(merged)["updated_sorts"], 11);
  EXPECT_EQ(merged.added, 0);
  for (size_t i = 0; i < merged.rows.size(); ++i) {
    EXPECT_EQ(storeInteger(merged.rows[i].Values().at("sort")).value, static_cast<int64_t>(i + 1));
  }
}

TEST(DefaultsMerge, IdFailureReportsProgressAndChangesNothing) {
  auto calls = std::make_shared<int>(0);
  RowIdSource failing = [calls]() -> base::Result<std::string> {
    // Counts before testing, so the first two draws succeed and the third fails.
    if (++*calls > 2) return base::Fail("随机数不可用");
    return "id" + std::to_string(*calls);
  };
  auto merged = mergeDefaultMenuRows({}, DefaultGlobalMenus(), kNow, failing);
  ASSERT_TRUE(merged.error.has_value());
  // added tells how far the merge came, two rows before the failed draw; it does not mean that
  // anything may be installed.
  EXPECT_EQ(merged.added, 2);
  EXPECT_EQ(merged.error->message(), "随机数不可用");
}

TEST(DefaultsMerge, DefaultMenuForValues) {
  auto by_command = defaultGlobalMenuForValues({{"command", " 签到系统 "}});
  ASSERT_TRUE(by_command);
  EXPECT_EQ((*by_command)["source_key"], "签到系统");
  EXPECT_EQ((*by_command)["sort"], 30);
  // Nothing matches 别的 and a source_key of 5 is not text, so the lookup has to go on to the name
  // instead of giving up or throwing.
  auto by_name = defaultGlobalMenuForValues({{"command", "别的"}, {"name", "娱乐互动"}, {"source_key", 5}});
  ASSERT_TRUE(by_name);
  EXPECT_EQ((*by_name)["command"], "娱乐互动");
  EXPECT_FALSE(defaultGlobalMenuForValues({{"command", "没有"}}));
  EXPECT_FALSE(defaultGlobalMenuForValues(json::object()));
}

TEST(DefaultsMerge, MenuCustomizedRule) {
  // Index 33 has to be 商店系统, the key used in the cases below; moving menus in the default list
  // means changing it.
  const std::string shop_default = DefaultGlobalMenus()[33]["response"];
  const json stored = {{"source", "legacy-global-menu"}, {"source_key", " 商店系统 "}, {"customized", true}};
  struct Case {
    json stored, next;
    json want_customized;  // null: absent
  };
  // In order: the default text lifts the mark, other text sets it, and so does a response that is
  // not text. Without a response the stored mark is carried over unchanged, even the odd "x". With
  // an unknown source_key there is no default to equal, so any response sets the mark. No response
  // and no stored mark leaves it absent.
  const Case cases[] = {
      {stored, {{"response", shop_default}}, nullptr},
      {stored, {{"response", "mine"}}, true},
      {stored, {{"response", 5}}, true},
      {stored, {{"enabled", false}}, true},
      {{{"source_key", "商店系统"}, {"customized", "x"}}, {{"enabled", false}}, "x"},
      {{{"source_key", "没有这个"}}, {{"response", shop_default}}, true},
      {{{"source_key", "商店系统"}}, {{"enabled", true}}, nullptr},
  };
  for (const auto& c : cases) {
    // The rule edits its second argument in place and the cases are const, so it works on a copy.
    json next = c.next;
    applyMenuCustomizedRule(c.stored, next);
    if (c.want_customized.is_null()) {
      EXPECT_FALSE(next.contains("customized")) << next.dump();
    } else {
      EXPECT_EQ(next["customized"], c.want_customized) << next.dump();
    }
  }
}

using base::testing::readFile;

// Gives each test its own directory and store file. Path and clock outlive a single store, so a
// test can drop the store and open the same file again at a later time.
class DefaultsMergeStore : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() / "suite.json"; }

  // Tests pass hooks in options, but the clock and the menu rule are overwritten here. A failed
  // open is recorded and gives nullptr, so callers must assert the pointer before using it.
  std::shared_ptr<Store> open(StoreOptions options = {}) {
    options.clock = clock_;
    options.menu_customized = applyMenuCustomizedRule;
    auto store = Store::Open(path_, std::move(options));
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    return store ? *store : nullptr;
  }

  // The start-up order: menus, prompts, commands.
  std::vector<int> mergeAll(Store& store) {
    std::vector<int> added;
    // A braced list is evaluated left to right, so the merges run in the written order, and all
    // three have run before the first status is checked.
    for (auto [n, st] :
         {EnsureDefaultGlobalMenus(store), EnsureDefaultGlobalPrompts(store), EnsureDefaultGlobalCommands(store)}) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      added.push_back(n);
    }
    return added;
  }

  base::testing::TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
};

TEST_F(DefaultsMergeStore, FirstStartAddsEverythingSecondStartChangesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  const uint64_t rev = store->Revision();
  EXPECT_EQ(mergeAll(*store), (std::vector<int>{38, 98, 364}));
  EXPECT_EQ(store->Revision(), rev + 3);  // one save each

  auto logs = store->Logs(10);
  // Logs come newest first: the menus merged first are at index 2, the commands merged last at
  // index 0.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2].action, "同步全局菜单");
  EXPECT_EQ(logs[2].module, "menu-management");
  EXPECT_EQ(*logs[2].detail, (json{{"added", 38}, {"removed_menu_modes", 0}, {"removed_retired", 0},
                                   {"updated_references", 0}, {"updated_shop_menu", 0}, {"updated_sorts", 0},
                                   {"updated_stale_menus", 0}, {"updated_variables", 0}}));
  EXPECT_EQ(logs[1].action, "同步全局提示");
  EXPECT_EQ(*logs[1].detail, (json{{"added", 98}, {"removed_retired", 0}, {"updated_variables", 0}}));
  EXPECT_EQ(logs[0].action, "同步全局指令");
  EXPECT_EQ(logs[0].module, "command-customization");
  EXPECT_EQ(*logs[0].detail, (json{{"added", 364}, {"defaulted_permissions", 0}, {"removed_retired", 0}}));
  // JSON comparison treats 364 and 364.0 as equal, so the check above would accept a double; this
  // one does not.
  EXPECT_TRUE(logs[0].detail->at("added").is_number_integer());

  // The state has to be in the file before its text is kept for the comparison after the restart.
  ASSERT_TRUE(datastore::testing::checkpoint(*store));
  const std::string first = readFile(path_);
  // Releases the only handle, so the second start really reads the file instead of sharing the
  // first store's memory.
  store.reset();

  // Second start: the file reads back (numbers as doubles) and nothing moves.
  clock_->Advance(std::chrono::hours(24));
  store = open();
  ASSERT_TRUE(store);
  const uint64_t rev2 = store->Revision();
  EXPECT_EQ(mergeAll(*store), (std::vector<int>{0, 0, 0}));
  // An equal revision means no save took place, not merely a save of equal content.
  EXPECT_EQ(store->Revision(), rev2);
  EXPECT_EQ(store->Logs(10).size(), 3u);
  EXPECT_EQ(datastore::testing::committedFileText(*store), first);

  // Every menu row names its default.
  for (const auto& item : store->Items("menu-management")) {
    auto def = DefaultGlobalMenuForItem(*store, item.id);
    ASSERT_TRUE(def);
    EXPECT_EQ((*def)["source_key"], item.Values().at("source_key"));
  }
  EXPECT_FALSE(DefaultGlobalMenuForItem(*store, "no-such-id"));
}

TEST_F(DefaultsMergeStore, OperatorEditsSurviveAndDeletedDefaultsReturn) {
  auto store = open();
  ASSERT_TRUE(store);
  mergeAll(*store);
  // Returns a copy of the first match, which does not follow later edits, so the checks after the
  // merge look the rows up again. On a miss it records a failure and returns an empty item, and
  // the test goes on.
  auto find = [&](const char* collection, const char* field, const char* value) {
    for (const auto& item : store->Items(collection)) {
      if (item.Values().value(field, "") == value) return item;
    }
    ADD_FAILURE() << value;
    return Item{};
  };
  // Rename a trigger and switch it off; reword a prompt; customise a menu.
  Item mute = find("command-customization", "original_command", "禁言");
  json v = mute.Values();
  v["custom_command"] = "闭嘴";
  v["enabled"] = false;
  ASSERT_TRUE(store->UpsertItem("command-customization", mute.id, v));
  Item prompt = find("prompt-customization", "command", "踢出");
  ASSERT_TRUE(store->UpsertItem("prompt-customization", prompt.id, json{{"command", "踢出"}, {"prompt", "走你"}}));
  Item menu = find("menu-management", "command", "群管系统");
  // The edit sends neither source nor customized. The checks below show that the stored source is
  // kept and that the menu rule passed by open() adds the mark, which then protects 我的菜单 from the
  // merge.
  auto edited = store->UpsertItem("menu-management", menu.id, json{{"command", "群管系统"}, {"response", "我的菜单"}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Values().at("customized"), true);
  EXPECT_EQ(edited->Values().at("source"), "legacy-global-menu");
  // Delete a default.
  Item checkin = find("command-customization", "original_command", "签到");
  ASSERT_TRUE(store->DeleteItem("command-customization", checkin.id));

  // Menus and prompts have nothing to add; the one new row is the deleted 签到 command.
  EXPECT_EQ(mergeAll(*store), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(find("command-customization", "original_command", "禁言").Values().at("custom_command"), "闭嘴");
  EXPECT_EQ(find("command-customization", "original_command", "禁言").Values().at("enabled"), false);
  EXPECT_EQ(find("prompt-customization", "command", "踢出").Values().at("prompt"), "走你");
  EXPECT_EQ(find("menu-management", "command", "群管系统").Values().at("response"), "我的菜单");
  EXPECT_EQ(find("command-customization", "original_command", "签到").Values().at("permission"), "普通成员");
  EXPECT_EQ(store->Logs(1)[0].action, "同步全局指令");
  EXPECT_EQ(*store->Logs(1)[0].detail, (json{{"added", 1}, {"defaulted_permissions", 0}, {"removed_retired", 0}}));

  // Restoring the default text lifts the protection.
  auto restored = store->UpsertItem("menu-management", menu.id,
                                    json{{"response", (*DefaultGlobalMenuForItem(*store, menu.id))["response"]}});
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->Values().contains("customized"));
}

TEST_F(DefaultsMergeStore, ResetReplacesTheCollectionInOneSave) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(
      store->UpsertItem("command-customization", "", json{{"original_command", "自制"}, {"custom_command", "自制"}}));
  ASSERT_TRUE(EnsureDefaultGlobalCommands(*store).second);
  // The count less the operator's own 自制 row, which the merge left in place.
  const size_t defaults = store->Items("command-customization").size() - 1;
  const uint64_t rev = store->Revision();
  auto [added, st] = ResetDefaultGlobalCommands(*store);
  ASSERT_TRUE(st);
  EXPECT_EQ(static_cast<size_t>(added), defaults);
  // Deleting and refilling leave two audit entries but a single revision step, so no saved state
  // lies between them.
  EXPECT_EQ(store->Revision(), rev + 1);
  EXPECT_EQ(store->Items("command-customization").size(), defaults);
  auto logs = store->Logs(2);
  EXPECT_EQ(logs[1].action, "批量删除记录");
  // The deletion counts the operator's row as well: with 364 defaults it reports 365.
  EXPECT_EQ(*logs[1].detail, (json{{"count", defaults + 1}}));
  EXPECT_EQ(logs[0].action, "同步全局指令");
  // No prompt was merged in this test, so this resets an empty collection, which must work too.
  ASSERT_TRUE(ResetDefaultGlobalPrompts(*store).second);
  EXPECT_FALSE(store->Items("prompt-customization").empty());
}

TEST_F(DefaultsMergeStore, FailedSaveLeavesTheDocumentAsItWas) {
  // Shared with the hook, so the test can switch failure on and off after the options were handed
  // over. It stays false until the store is open.
  auto fail = std::make_shared<bool>(false);
  StoreOptions options;
  options.before_save = [fail]() -> base::Status {
    if (*fail) return base::Fail("磁盘已满");
    return base::Ok();
  };
  auto store = open(options);
  ASSERT_TRUE(store);
  *fail = true;
  const uint64_t rev = store->Revision();
  auto [added, st] = EnsureDefaultGlobalCommands(*store);
  // The number comes from the merge and not from the save: 364 is reported although nothing was
  // kept, so a caller must look at the status first.
  EXPECT_EQ(added, 364);
  ASSERT_FALSE(st.has_value());
  // Searches for the text instead of comparing it whole, which leaves the store free to add words
  // around the cause.
  EXPECT_NE(st.error().message().find("磁盘已满"), std::string::npos);
  EXPECT_TRUE(store->Items("command-customization").empty());
  EXPECT_TRUE(store->Logs(10).empty());
  EXPECT_EQ(store->Revision(), rev);
  *fail = false;
  // The same store must find all 364 missing again; rows left in memory by the failed save would
  // lower the number.
  EXPECT_EQ(EnsureDefaultGlobalCommands(*store).first, 364);
}

TEST_F(DefaultsMergeStore, IdFailureAddsNothing) {
  auto calls = std::make_shared<int>(0);
  StoreOptions options;
  options.random_id = [calls]() -> base::Result<std::string> {
    // Five draws succeed and the sixth fails, well short of the 98 prompts, so the merge stops
    // partway.
    if (++*calls > 5) return base::Fail("随机数不可用");
    // 23 fixed characters and one digit from the count give ids of equal length that differ in the
    // last place, 1 to 5.
    return "0123456789abcdef0123456" + std::to_string(*calls % 10);
  };
  auto store = open(options);
  ASSERT_TRUE(store);
  const uint64_t rev = store->Revision();
  auto [added, st] = EnsureDefaultGlobalPrompts(*store);
  EXPECT_FALSE(st.has_value());
  // Some rows were built before the draw failed. The exact number is left open, and the checks
  // below show that none of them reached the store.
  EXPECT_GT(added, 0);
  EXPECT_TRUE(store->Items("prompt-customization").empty());
  EXPECT_TRUE(store->Logs(10).empty());
  EXPECT_EQ(store->Revision(), rev);
}

}  // namespace
}  // namespace suite
