/*
 * Checks menu rendering from its single steps up to a real store. Most tests build a presentation
 * map from small JSON rows and compare whole rendered strings; others call the argument and layout
 * steps directly, run the shipped defaults through the renderer, or write rows to a temporary
 * store. Since renderMenuWith ends with the layout step, its expected strings show "-" bullets as
 * "• " and have the outer blanks of lines removed.
 */
#include "suite/menu_render.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "suite/default_commands.h"
#include "suite/default_menus.h"

namespace suite {
namespace {

using nlohmann::json;

// The pointers lead into rows, so the vector must outlive them and must not grow meanwhile.
std::vector<const json*> ptrs(const std::vector<json>& rows) {
  std::vector<const json*> out;
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

json command(std::string_view original, std::string_view custom) {
  return json{{"original_command", original}, {"custom_command", custom}, {"enabled", true}};
}

// Temporary rows are fine as arguments: the map holds strings of its own, and the row pointers are
// used only during the call.
MenuPresentationMap presentations(std::string_view prefix, const std::vector<json>& commands,
                                  const std::vector<json>& menus = {}) {
  return buildMenuPresentations(prefix, ptrs(commands), ptrs(menus));
}

// Only 禁言 has a trigger that differs from its name, and it is also a prefix of 禁言列表, which puts
// the longest-match rule to the test. CombinedToggle relies on the order, with 关闭入群欢迎 at index 3.
const std::vector<json> kBasicCommands = {
    command("禁言", "闭嘴"),         command("禁言列表", "禁言列表"), command("开启入群欢迎", "开启入群欢迎"),
    command("关闭入群欢迎", "关闭入群欢迎"), command("查看钱包", "查看钱包"),
};

TEST(MenuRender, PrefixAndCustomTrigger) {
  const auto map = presentations("#", kBasicCommands);
  EXPECT_EQ(renderMenuWith(map, " - 禁言+QQ"), "• #闭嘴+QQ");
  // The layout rewrites only "-" bullets, so a "•" without a blank after it stays that way.
  EXPECT_EQ(renderMenuWith(map, "•禁言+QQ"), "•#闭嘴+QQ");
  // Matching the shorter 禁言 here would give "• #闭嘴+列表".
  EXPECT_EQ(renderMenuWith(map, "- 禁言列表"), "• #禁言列表");
  // Exact references keep their blanks until the layout step trims them.
  EXPECT_EQ(renderMenuWith(map, "\t禁言  \n查看钱包 ┊ 禁言列表"), "#闭嘴\n#查看钱包 ┊ #禁言列表");
  EXPECT_EQ(renderMenuWith(map, ""), "");
}

TEST(MenuRender, SwitchedOffMark) {
  struct Case {
    const char* name;
    json enabled;  // null json stands for "missing" when omit is set
    bool omit;
    bool on;
  };
  // A missing field counts as on, but a field that is present and null counts as off. Texts must
  // match exactly: "True" and " 1 " are both off.
  const std::vector<Case> cases = {
      {"missing", nullptr, true, true},      {"true", true, false, true},
      {"text 开启", "开启", false, true},     {"text enabled", "enabled", false, true},
      {"number 1", 1, false, true},          {"false", false, false, false},
      {"text false", "false", false, false}, {"text 关闭", "关闭", false, false},
      {"number 0", 0, false, false},         {"null", nullptr, false, false},
      {"text True", "True", false, false},   {"text ' 1 '", " 1 ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json row = command("禁言", "闭嘴");
    if (c.omit) {
      row.erase("enabled");
    } else {
      row["enabled"] = c.enabled;
    }
    const auto map = presentations("#", {row});
    EXPECT_EQ(renderMenuWith(map, "-禁言+QQ"), c.on ? "• #闭嘴+QQ" : "• #闭嘴（已停用）+QQ");
  }
}

TEST(MenuRender, CombinedToggle) {
  const auto map = presentations("", kBasicCommands);
  EXPECT_EQ(renderMenuWith(map, "-开启|关闭入群欢迎"), "• 开启入群欢迎|关闭入群欢迎");
  std::vector<json> off = kBasicCommands;
  // Index 3 is 关闭入群欢迎, so only the second half of the pair may carry the mark.
  off[3]["enabled"] = false;
  EXPECT_EQ(renderMenuWith(presentations("/", off), "- 开启|关闭入群欢迎"),
            "• /开启入群欢迎|/关闭入群欢迎（已停用）");
  // Only one half known: unchanged, as no name is a prefix of the body.
  const auto half = presentations("/", {command("开启入群欢迎", "开启入群欢迎")});
  EXPECT_EQ(renderMenuWith(half, "-开启|关闭入群欢迎"), "• 开启|关闭入群欢迎");
  // ... unless some name is a prefix of it.
  const auto prefix = presentations("/", {command("开启入群欢迎", "开启入群欢迎"), command("开启", "开")});
  // The pair fails for want of 关闭入群欢迎, then 开启 matches as a prefix. The remainder "|关闭入群欢迎" is
  // taken as its argument and gets a "+".
  EXPECT_EQ(renderMenuWith(prefix, "-开启|关闭入群欢迎"), "• /开+|关闭入群欢迎");
}

TEST(MenuRender, PlainLinesAndExampleMode) {
  const auto map = presentations("#", kBasicCommands);
  // No name is a prefix: unchanged.
  EXPECT_EQ(renderMenuWith(map, "本群未启用时请联系插件超管开启群管"), "本群未启用时请联系插件超管开启群管");
  // A plain line needs a plausible argument outside example mode.
  EXPECT_EQ(renderMenuWith(map, "禁言是不对的"), "禁言是不对的");
  // An argument that starts with a digit is left alone, blank included; the "QQ" in the next case
  // gets a "+".
  EXPECT_EQ(renderMenuWith(map, "禁言 123"), "#闭嘴 123");
  EXPECT_EQ(renderMenuWith(map, "禁言QQ 10分钟"), "#闭嘴+QQ 10分钟");
  EXPECT_EQ(renderMenuWith(map, "禁言١٢"), "#闭嘴١٢");  // Arabic-Indic digits
  // The four lines after "如：" are examples, cut short by a "──" line.
  EXPECT_EQ(renderMenuWith(map, "例如：\n禁言是不对的\n禁言好\n禁言坏\n禁言对\n禁言错"),
            "例如：\n#闭嘴+是不对的\n#闭嘴+好\n#闭嘴+坏\n#闭嘴+对\n禁言错");
  // "───" ends the example block, so the last line is judged as plain text and stays. With three
  // characters it is too short for the layout to treat as a separator.
  EXPECT_EQ(renderMenuWith(map, "示例：\n禁言好\n───\n禁言坏"), "示例：\n#闭嘴+好\n───\n禁言坏");
  // Lead-ins.
  EXPECT_EQ(renderMenuWith(map, "发送：禁言+QQ"), "发送：#闭嘴+QQ");
  EXPECT_EQ(renderMenuWith(map, "比如：查看钱包"), "比如：#查看钱包");
  // The lead-in ends after the last "如:", and the blank behind it is dropped.
  EXPECT_EQ(renderMenuWith(map, "例如:a 如: 禁言 10"), "例如:a 如:#闭嘴 10");
}

TEST(MenuRender, UnchangedBodies) {
  const auto map = presentations("#", kBasicCommands);
  // Left alone by the renderer; only the layout turns the bullet into "• ".
  EXPECT_EQ(renderMenuWith(map, "-（禁言说明）"), "• （禁言说明）");
  EXPECT_EQ(renderMenuWith(map, "- (禁言说明)"), "• (禁言说明)");
  // The first dash is taken as a bullet, which leaves "--禁言---"; no name is a prefix of that. The
  // layout also spares lines that open with "---".
  EXPECT_EQ(renderMenuWith(map, "---禁言---"), "---禁言---");
  EXPECT_EQ(renderMenuWith(map, "[禁言]"), "[禁言]");
}

TEST(MenuRender, MenusAndCommandsShareNames) {
  // The switched-off menu 禁言 loses to the command of that name, so no mark shows. The second 黑白名单
  // row loses to the first, and the last row has no source_key and is found by its name.
  const std::vector<json> menus = {
      json{{"name", "禁言"}, {"command", "禁言菜单"}, {"source_key", "禁言"}, {"enabled", false}},
      json{{"name", "黑白名单"}, {"command", "黑白"}, {"source_key", ""}, {"enabled", true}},
      json{{"name", "黑白名单"}, {"command", "后来的"}, {"enabled", true}},
      json{{"name", "停用菜单"}, {"command", "停用菜单"}, {"enabled", "false"}},
  };
  const auto map = presentations("#", kBasicCommands, menus);
  // The "#" goes before the command's trigger only; the menu triggers appear without it.
  EXPECT_EQ(renderMenuWith(map, "禁言 ┊ 黑白名单\n停用菜单"), "#闭嘴 ┊ 黑白\n停用菜单（已停用）");
}

TEST(MenuRender, CommandRowsOldestWinsAndEmptyTrigger) {
  // Rows come newest first; the last one (the oldest) wins.
  json newer = command("禁言", "新的");
  json older = command("禁言", "旧的");
  EXPECT_EQ(renderMenuWith(presentations("", {newer, older}), "-禁言+QQ"), "• 旧的+QQ");
  json empty = command("禁言", "");
  // Without a custom trigger the built-in name is shown, and the prefix "#" is left out with it.
  EXPECT_EQ(renderMenuWith(presentations("#", {empty}), "-禁言+QQ"), "• 禁言+QQ");
}

TEST(MenuRender, LegacyArguments) {
  struct Case {
    const char* command;
    const char* args;
    const char* want;
  };
  // The rows start with the fixed forms and go on to the general rule. "id" misses the fixed form
  // "ID" of 查任务 and so becomes "+id", the full-width １０ counts as digits, and an argument of
  // blanks comes back unchanged.
  const std::vector<Case> cases = {
      {"全局正则问", "x答y", "+问题#回答"},
      {"查任务", "ID", ""},
      {"删任务", "ID", "+ID"},
      {"加定时", "x时x分 内容", "+8时16分#内容"},
      {"加循环", "x时x分 内容", "+秒数#内容"},
      {"克隆群", "指定群号+群号", "+来源群号"},
      {"删名片词", "x", "+词语"},
      {"设置前缀", "x", "+内容"},
      {"删除全局问答", "x", "+关键词"},
      {"删群授权", "*", ""},
      {"设置休息小时", "关闭", "+关闭"},
      {"设置休息小时", "xx-xx-", "+12-13-14-"},
      {"设置全体解禁", "x时x分", "+23时58分"},
      {"设置被邀", "有授权同意", "有授权同意"},
      {"设置被邀", "拒绝理由+广告", "拒绝理由+广告"},
      {"设置被邀", "随便", "+随便"},
      {"禁言", "QQ 10分钟", "+QQ 10分钟"},
      {"禁言", " QQ ", "+QQ"},
      {"禁言", "+QQ", "+QQ"},
      {"禁言", "＋QQ", "＋QQ"},
      {"加黑", "#理由", "#理由"},
      {"禁言", "10分钟", "10分钟"},
      {"禁言", "１０", "１０"},
      {"禁言", "  ", "  "},
      {"查任务", "id", "+id"},
      {"删群授权", "（删除当前群的授权）", "（删除当前群的授权）"},
      {"删群授权", " (说明)", " (说明)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeLegacyMenuArguments(c.command, c.args), c.want) << c.command << " " << c.args;
  }
}

TEST(MenuRender, Layout) {
  const std::string sep = "────────────";
  // The rules between 标题 and 禁言 merge into one despite the blank lines among them, as do the two
  // lone arrows after the heading. The last two lines have only three characters each, so they
  // stay as they are.
  EXPECT_EQ(formatMenuResponseLayout("标题\r\n─────────────\n\n=====\n  \n——__--\n- 禁言\n---保留---\n➤ 【群管】 \n"
                                     "➤\n→\n───\n---"),
            "标题\n" + sep + "\n• 禁言\n---保留---\n【群管】\n" + sep + "\n───\n---");
  EXPECT_TRUE(isMenuSeparator("----"));
  EXPECT_TRUE(isMenuSeparator("= = "));
  // Three characters, though nine bytes: the limit counts characters.
  EXPECT_FALSE(isMenuSeparator("───"));
  EXPECT_FALSE(isMenuSeparator("---a"));
  EXPECT_EQ(formatMenuResponseLayout("➤[a]】"), "【a】");
}

TEST(MenuRender, RootMenuColumns) {
  const std::string menu =
      "====群管菜单====\n─────────────\n授权管理\n插件设置 ┊ 入群开关\n─────────────\n"
      "提示系统\n黑白名单\n本群监控\n┊ 全局监控 ┊\n─────────────\n====感谢使用====\nThank you for using";
  // Seven entries make three pairs and a single line. The separators vanish, and the marks around
  // 全局监控 add no empty entries.
  EXPECT_EQ(formatMenuResponseLayout(menu),
            "====群管菜单====\n授权管理 ┊ 插件设置\n入群开关 ┊ 提示系统\n黑白名单 ┊ 本群监控\n全局监控\n"
            "====感谢使用====\nThank you for using");
  // The closing line right after the title: nothing to compact.
  EXPECT_EQ(formatMenuResponseLayout("群管菜单\n感谢使用\na ┊ b"), "群管菜单\n感谢使用\na ┊ b");
}

// Every shipped menu renders with the shipped defaults; every toggle line
// shows both commands, and the root menu keeps its pairs.
TEST(MenuRender, ShippedMenus) {
  const auto commands = DefaultGlobalCommands();
  const auto menus = DefaultGlobalMenus();
  const auto map = presentations("", commands, menus);
  for (const auto& menu : menus) {
    const std::string name = menu.at("name");
    const std::string out = renderMenuWith(map, menu.at("response").get<std::string>());
    SCOPED_TRACE(name);
    EXPECT_FALSE(out.empty());
    // A toggle whose two commands are both known is written out as two full names, so the
    // shorthand would survive only where a half is missing from the defaults.
    EXPECT_EQ(out.find("开启|关闭"), std::string::npos) << out;
    EXPECT_EQ(out.find("（已停用）"), std::string::npos);
    EXPECT_EQ(out.find("\n\n"), std::string::npos);
  }
  // The shipped order matters here: the root menu is read at index 0, and the one that holds 删群授权
  // at index 2 below.
  const std::string root = renderMenuWith(map, menus.at(0).at("response").get<std::string>());
  const auto lines = base::Split(root, "\n");
  EXPECT_EQ(lines.at(0), "====群管菜单====");
  EXPECT_EQ(lines.at(1), "授权管理 ┊ 插件设置");
  EXPECT_EQ(lines.back(), "Thank you for using");
  // A remark after a bare command stays a remark.
  const std::string auth = renderMenuWith(map, menus.at(2).at("response").get<std::string>());
  // The line breaks on both sides pin the whole line, so a "+" before the remark would fail the
  // test.
  EXPECT_NE(auth.find("\n• 删群授权（删除当前群的授权）\n"), std::string::npos) << auth;
}

TEST(MenuRender, ReadsTheStore) {
  // Declared before the store, so the directory is destroyed after it.
  datastore::testing::TempDir dir;
  auto store = datastore::testing::mustOpen(dir.path() / "data.json");
  ASSERT_TRUE(store);
  // The blanks around the prefix must not reach the output: " # " and " 闭嘴 " together show as
  // "#闭嘴".
  ASSERT_TRUE(store->UpdateSettings("command-runtime", json{{"prefix", " # "}}).has_value());
  ASSERT_TRUE(store->UpsertItem("command-customization", "", command("禁言", " 闭嘴 ")).has_value());
  json off = command("查看钱包", "钱包");
  off["enabled"] = "false";
  ASSERT_TRUE(store->UpsertItem("command-customization", "", off).has_value());
  ASSERT_TRUE(store
                  ->UpsertItem("menu-management", "",
                               json{{"name", "商店系统"}, {"command", "商店"}, {"sort", 1}, {"enabled", true}})
                  .has_value());
  EXPECT_EQ(RenderMenuResponse(*store, "-禁言+QQ\n-查看钱包\n商店系统"), "• #闭嘴+QQ\n• #钱包（已停用）\n商店");
  EXPECT_EQ(RenderMenuResponse(*store, ""), "");

  // A prefix that is no text counts as none.
  ASSERT_TRUE(store->UpdateSettings("command-runtime", json{{"prefix", 5}}).has_value());
  // The same store now renders without "#", which also shows that the earlier prefix was not kept
  // between calls.
  EXPECT_EQ(RenderMenuResponse(*store, "-禁言+QQ"), "• 闭嘴+QQ");
}

}  // namespace
}  // namespace suite
