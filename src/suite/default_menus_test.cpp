/*
 * Checks the built-in menu rows and the functions that repair stored menus: fixed field values and
 * order, the command usages spelled out by the bulleted lines, the text rewrites and the sort
 * migration. The shipped-row tests run over the real embedded text, so an edit there has to be
 * matched by the counts and usages expected here. The other tests feed short literal strings and
 * compare whole results. kMenuOrder is the shared reference for the order, with index i standing
 * for sort i + 1, and storedMenus turns the defaults into stored rows for the migration test.
 */
#include "suite/default_menus.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "suite/default_commands.h"
#include "suite/default_text.h"

namespace suite {

using datastore::Item;

namespace {

// Order matters: entry i must match the row with sort i + 1. ShippedRows also picks menus by
// index, such as 9 for 问答系统, 11 for 群管系统 and 28 for 自身撤回, so an insertion in the middle shifts
// those too.
const std::vector<std::string> kMenuOrder = {
    "群管菜单", "入群开关", "授权管理", "提示系统", "黑白名单", "撤回系统", "插件设置", "入群审核",
    "名片管理", "问答系统", "权限管理", "群管系统", "管理系统", "发言系统", "定时任务", "本群监控",
    "全局监控", "自动处理", "留言反馈", "查看打卡", "站长工具", "本群开关", "邮箱配置", "潜水管理",
    "语音系统", "语音报时", "提示定义", "指令定义", "自身撤回", "签到系统", "邀请统计", "刷屏检测",
    "撤回通知", "商店系统", "发送冷却", "远程系统", "馒头系统", "娱乐互动"};

std::vector<std::string> lines(const std::string& text) { return base::Split(text, "\n"); }

TEST(DefaultMenus, ShippedRows) {
  const auto menus = DefaultGlobalMenus();
  // An ASSERT, because the loop indexes kMenuOrder with the same i and would read past its end if
  // there were more rows.
  ASSERT_EQ(menus.size(), 38u);
  for (size_t i = 0; i < menus.size(); ++i) {
    const auto& m = menus[i];
    SCOPED_TRACE(kMenuOrder[i]);
    EXPECT_EQ(m.at("name"), kMenuOrder[i]);
    EXPECT_EQ(m.at("command"), kMenuOrder[i]);
    EXPECT_EQ(m.at("source_key"), kMenuOrder[i]);
    EXPECT_EQ(m.at("source"), "legacy-global-menu");
    EXPECT_EQ(m.at("scope"), "全局");
    EXPECT_EQ(m.at("permission"), "普通成员");
    EXPECT_EQ(m.at("enabled"), true);
    EXPECT_EQ(m.at("sort"), static_cast<int>(i + 1));
    // The nine are the eight fields compared above plus response, so an extra field such as
    // menu_mode fails here.
    EXPECT_EQ(m.size(), 9u);
    const std::string response = m.at("response");
    EXPECT_FALSE(response.empty());
    // Every default is current by its own rules and in display form.
    EXPECT_FALSE(containsRetiredCommandReference(response));
    // The merge answers this flag by putting the default text in place, which cannot help if the
    // default is flagged itself.
    EXPECT_FALSE(menuNeedsCurrentContractRefresh(kMenuOrder[i], response));
    // The decoder turns this marker into LF and character references into characters, so a
    // leftover means a value that was not decoded or was escaped twice.
    EXPECT_EQ(response.find("【换行】"), std::string::npos);
    EXPECT_EQ(response.find("&#"), std::string::npos);
    EXPECT_EQ(response.find('\r'), std::string::npos);
  }

  const std::string root = menus[0].at("response");
  auto root_lines = lines(root);
  // Stops the test before the fixed indexes up to 22 are read.
  ASSERT_EQ(root_lines.size(), 23u);
  EXPECT_EQ(root_lines[0], "====群管菜单====");
  EXPECT_EQ(root_lines[1], "授权管理");
  EXPECT_EQ(root_lines[19], "馒头系统 ┊ 娱乐互动");
  EXPECT_EQ(root_lines[20], "====感谢使用====");
  EXPECT_EQ(root_lines[21], "本群未启用时请联系插件超管开启群管");
  EXPECT_EQ(root_lines[22], "Thank you for using");
  // The root names every other menu exactly once.
  for (size_t i = 1; i < kMenuOrder.size(); ++i) EXPECT_NE(root.find(kMenuOrder[i]), std::string::npos);
  // The shipped root must be a fixed point of both rewrites; otherwise the next merge after an
  // install would change the row and count it as a repair.
  EXPECT_EQ(ensureCurrentFeatureMenuReferences(root), root);
  EXPECT_EQ(removeRetiredMenuReferences(root), root);

  const std::string qa = menus[9].at("response");
  EXPECT_EQ(ensureCurrentQuestionAnswerMenu(qa), qa);
  const std::string self_recall = menus[28].at("response");
  // rfind with position 0 looks at index 0 alone, which makes it a prefix test.
  EXPECT_TRUE(self_recall.rfind("\u27A4本群开关", 0) == 0);
  EXPECT_EQ(removeRetiredSelfRecallReferences(self_recall), self_recall);
  // This version line keeps the text from being flagged as outdated; StaleMenuRules shows the same
  // menu with and without it.
  EXPECT_NE(menus[11].at("response").get<std::string>().find("菜单版本：20260827"), std::string::npos);
}

// The argument contracts the command dispatcher derives from the menus:
// every live command but six is shown in exactly one menu, in the form it is
// typed.
struct Contract {
  // Distinct argument texts after cleanUsage, in first-seen order; the empty string is the bare
  // form.
  std::vector<std::string> usages;
  // A set, so several lines for one command within a single menu still count as one menu.
  std::set<std::string> menus;
  // Set by a usage that is empty after cleaning. Both flags can be true for one command, when one
  // line shows it bare and another with arguments.
  bool bare = false;
  bool with_args = false;
};

// Cuts the usage at the first full-width parenthesis, then at the first ASCII one, so that a
// remark is not taken for an argument: "+QQ（备注）" becomes "+QQ", and a usage that is only a remark
// becomes empty and counts as bare.
std::string cleanUsage(std::string_view usage) {
  std::string u(base::TrimSpace(usage));
  for (std::string_view paren : {"（", "("}) {
    // TrimSpace gives a view into the temporary substring, so the string has to be built within
    // this same statement.
    if (auto pos = u.find(paren); pos != std::string::npos) u = std::string(base::TrimSpace(u.substr(0, pos)));
  }
  return u;
}

// Rebuilds the contracts from the menu texts: it strips the bullets of a line, finds the longest
// command name the line starts with and registers what follows as that command's usage.
TEST(DefaultMenus, CommandLinesCoverEveryCommandOnce) {
  std::vector<std::string> names;
  for (const auto& row : DefaultGlobalCommands()) names.push_back(row.at("original_command"));
  // Longest names first, so that a command whose name begins with another command's name is
  // matched whole. In the other order the rest of the longer name would be registered as an
  // argument of the shorter one.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return base::RuneCount(a) > base::RuneCount(b);
  });

  std::map<std::string, Contract> contracts;
  auto reg = [&](const std::string& command, const std::string& usage, const std::string& menu) {
    auto& c = contracts[command];
    const std::string u = cleanUsage(usage);
    (u.empty() ? c.bare : c.with_args) = true;
    // Repeats collapse but first-seen order stays, which the vector comparisons at the end depend
    // on.
    if (std::find(c.usages.begin(), c.usages.end(), u) == c.usages.end()) c.usages.push_back(u);
    c.menus.insert(menu);
  };
  for (const auto& menu : DefaultGlobalMenus()) {
    const std::string key = menu.at("source_key");
    // The root menu names other menus rather than commands, so it has no usages to register.
    if (key == "群管菜单") continue;
    for (const auto& raw : lines(menu.at("response"))) {
      std::string_view l = base::TrimSpace(raw);
      // Separators start with "-" as well, so they must go before the bullet test, or a title set
      // between dashes would be reported as an unknown command.
      if (l.empty() || base::StartsWith(l, "---")) continue;
      // The strip loop that follows removes 3 for "•" because it takes three bytes in UTF-8; it
      // also takes off mixed bullets such as "•-".
      if (!base::StartsWith(l, "-") && !base::StartsWith(l, "•")) continue;
      while (base::StartsWith(l, "-") || base::StartsWith(l, "•")) l.remove_prefix(base::StartsWith(l, "-") ? 1 : 3);
      l = base::TrimSpace(l);
      if (l.empty()) continue;
      // One such line stands for two bare commands, 开启X and 关闭X. They are registered without a
      // look at the command table; a name that is not there would raise the contract count checked
      // below.
      if (base::StartsWith(l, "开启|关闭")) {
        const std::string feature(base::TrimSpace(l.substr(std::string_view("开启|关闭").size())));
        reg("开启" + feature, "", key);
        reg("关闭" + feature, "", key);
        continue;
      }
      bool found = false;
      for (const auto& name : names) {
        if (base::StartsWith(l, name)) {
          reg(name, std::string(l.substr(name.size())), key);
          found = true;
          break;
        }
      }
      EXPECT_TRUE(found) << "bulleted line names no command: " << raw;
    }
  }

  int requires_args = 0, refuses = 0, both = 0;
  std::set<std::string> allow_both;
  for (const auto& [command, c] : contracts) {
    EXPECT_EQ(c.menus.size(), 1u) << command;
    if (c.bare && c.with_args) {
      ++both;
      allow_both.insert(command);
    } else if (c.bare) {
      ++refuses;
    } else {
      ++requires_args;
    }
  }
  // Each contract falls into exactly one of the three groups, so the counts must add up: 164 + 191
  // + 3 = 358.
  EXPECT_EQ(contracts.size(), 358u);
  EXPECT_EQ(requires_args, 164);
  EXPECT_EQ(refuses, 191);
  EXPECT_EQ(both, 3);
  EXPECT_EQ(allow_both, (std::set<std::string>{"删群授权", "名片点赞", "查询名片"}));
  std::set<std::string> uncovered;
  for (const auto& name : names) {
    if (!contracts.count(name)) uncovered.insert(name);
  }
  EXPECT_EQ(uncovered, (std::set<std::string>{"修复默认菜单", "调试入群", "调试邀请", "强踢", "同意", "拒绝"}));

  // cleanUsage trims the ends only, so the blank between target and duration stays.
  EXPECT_EQ(contracts["禁言"].usages, std::vector<std::string>{"+QQ 10分钟"});
  // The empty first entry is the bare form, which together with the other two puts this command
  // into allow_both.
  EXPECT_EQ(contracts["名片点赞"].usages, (std::vector<std::string>{"", "+QQ", "+QQ 次数"}));
  EXPECT_EQ(contracts["设置被邀"].usages, (std::vector<std::string>{"同意", "不处理", "有授权同意"}));
  EXPECT_EQ(contracts["猜拳"].usages, (std::vector<std::string>{"+石头", "+剪刀", "+布"}));
  EXPECT_EQ(contracts["设置休息小时"].usages, (std::vector<std::string>{"+关闭", "+12-13-14-"}));
  EXPECT_EQ(contracts["超级ping"].usages, std::vector<std::string>{"+域名或IP"});
  EXPECT_EQ(contracts["上架"].usages, std::vector<std::string>{"+[ID]"});
  EXPECT_EQ(contracts["查看钱包"].usages, std::vector<std::string>{""});
  EXPECT_EQ(contracts["删群授权"].usages, (std::vector<std::string>{"", "+群号"}));
}

// Five sections give three rows: the retired 名片点赞 and the section with a blank name are dropped.
// The numbering skips them too, so the root menu, last of the five, gets sort 3.
TEST(DefaultMenus, SectionRules) {
  const std::string text =
      "[名片点赞]\nre=x\n"
      "[a]\nre=第一行  【换行】{对方QQ}\n权限=\n菜单方式=0\n"
      "[b]\n权限=超管\nre=&#90;u27A4头\n"
      "[ ]\nre=nothing\n"
      "[群管菜单]\nre=甲 ┊ 中英互译【换行】【换行】资料修改\n";
  auto rows = parseDefaultMenus(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["name"], "a");
  EXPECT_EQ(rows[0]["response"], "第一行\n{目标QQ}");
  // An empty 权限 value falls back to the ordinary member level.
  EXPECT_EQ(rows[0]["permission"], "普通成员");
  EXPECT_EQ(rows[0]["sort"], 1);
  EXPECT_EQ(rows[1]["permission"], "超管");
  // The program's own escape yields a backslash first, and the backslash with u27A4 then becomes
  // the arrow.
  EXPECT_EQ(rows[1]["response"], "\u27A4头");
  // Both retired names go, and with them the separator and the line breaks, which leaves 甲 alone.
  EXPECT_EQ(rows[2]["response"], "甲");
  EXPECT_EQ(rows[2]["sort"], 3);
}

TEST(DefaultMenus, RemoveRetiredMenuReferences) {
  // Retired entries are cut one by one from a line, so "甲 ┊ 名片点赞 ┊ 乙" keeps both neighbours and
  // one separator. Lines left without an entry vanish, as blank lines do.
  EXPECT_EQ(removeRetiredMenuReferences("本群开关 ┊ 超管监控\n中英互译\n\n  \n群主监控 ┊ 邮箱配置\n甲 ┊ 名片点赞 ┊ 乙"),
            "本群开关\n邮箱配置\n甲 ┊ 乙");
}

TEST(DefaultMenus, EnsureCurrentFeatureMenuReferences) {
  // The missing entry goes in ahead of the closing line. Without such a line it goes to the end,
  // after trailing blank lines are cut; a mention anywhere, even within a line, counts as present.
  EXPECT_EQ(ensureCurrentFeatureMenuReferences("标题\n甲 ┊ 乙\n====感谢使用====\n尾"),
            "标题\n甲 ┊ 乙\n娱乐互动\n====感谢使用====\n尾");
  EXPECT_EQ(ensureCurrentFeatureMenuReferences("标题\n甲\n\n"), "标题\n甲\n娱乐互动");
  EXPECT_EQ(ensureCurrentFeatureMenuReferences("标题 娱乐互动在此"), "标题 娱乐互动在此");
}

TEST(DefaultMenus, EnsureCurrentQuestionAnswerMenu) {
  const std::string old_menu =
      "问答\n"
      "  - 精确问+问题#回答\n"
      "- 全局精确问+问题#回答\n"
      "图片永久有效哦\n"
      "匹配顺序：模糊优先\n"
      "跳过问答：说明";
  // Each exact-match line gets a regex line below it with the same indent and bullet, the picture
  // remark is dropped and the old matching order is replaced. The two short cases after this show
  // where a missing order line goes: ahead of 跳过问答, or at the end.
  EXPECT_EQ(ensureCurrentQuestionAnswerMenu(old_menu),
            "问答\n"
            "  - 精确问+问题#回答\n"
            "  - 正则问+表达式#回答\n"
            "- 全局精确问+问题#回答\n"
            "- 全局正则问+表达式#回答\n"
            "匹配顺序：精确 → 正则 → 模糊\n"
            "跳过问答：说明");
  EXPECT_EQ(ensureCurrentQuestionAnswerMenu("a\n跳过问答：x"), "a\n匹配顺序：精确 → 正则 → 模糊\n跳过问答：x");
  EXPECT_EQ(ensureCurrentQuestionAnswerMenu("a"), "a\n匹配顺序：精确 → 正则 → 模糊");
}

TEST(DefaultMenus, RemoveRetiredSelfRecallReferences) {
  // The padded " [默认开启] " is removed as well, so lines are compared without their outer blanks,
  // while -开启撤回自身 is kept.
  EXPECT_EQ(removeRetiredSelfRecallReferences("头\n-撤回自身总开\n-撤回自身总关\n [默认开启] \n[总开关开启时有效]\n"
                                              "[关闭后，所有群不会撤回]\n-开启撤回自身"),
            "头\n-开启撤回自身");
}

TEST(DefaultMenus, RetiredCommandReference) {
  // The pairs fix the boundary of a match: 退群 counts alone or before "+" or the full-width "＋",
  // but not as the beginning of 退群提示 nor inside 开启|关闭退群拉黑.
  const std::pair<std::string, bool> cases[] = {
      {"-设置加我+QQ", true},          {"退群+123456", true},     {"•-退群", true},
      {"退群＋1", true},               {"开启|关闭退群拉黑", false}, {"-退群提示", false},
      {"头\n - 改头像+图片", true},    {"", false},               {"查看任务", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(containsRetiredCommandReference(text), want) << text;
}

TEST(DefaultMenus, StaleMenuRules) {
  EXPECT_TRUE(menuNeedsCurrentContractRefresh("群管系统", "-踢出+QQ"));
  EXPECT_FALSE(menuNeedsCurrentContractRefresh("群管系统", "-踢出+QQ\n菜单版本：20260827"));
  // The menu name is compared without outer white space, the ideographic space included.
  EXPECT_TRUE(menuNeedsCurrentContractRefresh(" 群管系统\u3000", "-踢出+QQ"));
  EXPECT_FALSE(menuNeedsCurrentContractRefresh("管理系统", ""));
  EXPECT_FALSE(menuNeedsCurrentContractRefresh("没有规则", ""));
  // The command is flagged when its line has no bullet and accepted with one, as the next line
  // shows.
  EXPECT_TRUE(menuNeedsCurrentContractRefresh("本群监控", "  查警告+QQ"));
  EXPECT_FALSE(menuNeedsCurrentContractRefresh("本群监控", "-查警告+QQ"));
  EXPECT_TRUE(menuNeedsCurrentContractRefresh("馒头系统", "头\n 群主 \n"));
  // The same sentence is flagged below another line but not when it is the whole text, so its
  // place in the response matters.
  EXPECT_TRUE(menuNeedsCurrentContractRefresh("娱乐互动", "头\n打劫只转移金币"));
  EXPECT_FALSE(menuNeedsCurrentContractRefresh("娱乐互动", "打劫只转移金币"));
  EXPECT_TRUE(menuNeedsCurrentContractRefresh("自身撤回", "设置撤回机器1357924680"));
  // Both the line and the wanted text are trimmed before they are compared, and the whole line has
  // to match.
  EXPECT_TRUE(menuHasExactLine("a\n  b  \nc", " b"));
  EXPECT_FALSE(menuHasExactLine("a\nbc", "b"));
  EXPECT_TRUE(menuHasUnbulletedCommand("x\n  设置邮箱+1", "设置邮箱+"));
}

// Builds stored rows from the defaults with the given sort values; sorts needs an entry for each
// default, since it is indexed without a check.
std::vector<Item> storedMenus(const std::vector<int>& sorts) {
  std::vector<Item> rows;
  const auto defaults = DefaultGlobalMenus();
  for (size_t i = 0; i < defaults.size(); ++i) {
    nlohmann::json v = defaults[i];
    // Stored as a double, so the migration has to accept numbers that are not JSON integers.
    v["sort"] = static_cast<double>(sorts[i]);
    Item row;
    row.id = "id" + std::to_string(i);
    row.values = std::make_shared<const nlohmann::json>(std::move(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(DefaultMenus, MigrateKnownLegacyMenuSorts) {
  std::vector<int> legacy;
  // In the legacy layout positions 27 to 37 carry 28 to 38, so 27 is unused and the last two rows
  // share 38.
  for (int p = 1; p <= 38; ++p) legacy.push_back(p >= 27 && p <= 37 ? p + 1 : p);
  const auto defaults = DefaultGlobalMenus();
  const auto now = base::FromUnixSeconds(1'800'000'000);

  auto rows = storedMenus(legacy);
  // The eleven rows are positions 27 to 37, each moved down by one.
  EXPECT_EQ(migrateKnownLegacyMenuSorts(rows, defaults, now), 11);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Values().at("sort"), static_cast<int>(i + 1));
    // Checks both directions: the moved rows, indexes 26 to 36, get the new time and the others
    // must not.
    EXPECT_EQ(rows[i].updated_at == now, i >= 26 && i <= 36) << i;
  }
  // Already current: nothing to do.
  EXPECT_EQ(migrateKnownLegacyMenuSorts(rows, defaults, now), 0);

  auto broken = storedMenus(legacy);
  broken[5].values = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"source", "legacy-global-menu"}, {"source_key", "撤回系统"}, {"sort", "x"}});
  // One marked row whose sort is not a number stops the whole migration, so index 30, at position
  // 31, keeps its legacy 32.
  EXPECT_EQ(migrateKnownLegacyMenuSorts(broken, defaults, now), 0);
  EXPECT_EQ(broken[30].Values().at("sort"), 32.0);

  auto missing = storedMenus(legacy);
  missing.pop_back();
  // A layout that lacks one of the default menus is not recognised, and nothing moves.
  EXPECT_EQ(migrateKnownLegacyMenuSorts(missing, defaults, now), 0);

  // Rows the operator made do not count as the layout.
  auto unmarked = storedMenus(legacy);
  unmarked[0].values = std::make_shared<const nlohmann::json>(nlohmann::json{{"source_key", "群管菜单"}, {"sort", 1}});
  EXPECT_EQ(migrateKnownLegacyMenuSorts(unmarked, defaults, now), 0);
}

}  // namespace
}  // namespace suite
