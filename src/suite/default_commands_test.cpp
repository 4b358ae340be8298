/*
 * Pins the default command rows and permission lookups, both for the embedded text and for a small
 * handwritten one. The tallies are exact, so adding, removing or regrading a command in the
 * embedded text means updating the numbers here too.
 */
#include "suite/default_commands.h"

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/default_text.h"

namespace suite {
namespace {

// The five word counts add up to the row count, 43 + 214 + 13 + 23 + 71 = 364, so no row carries a
// sixth word.
TEST(DefaultCommands, ShippedTextTallies) {
  const auto rows = DefaultGlobalCommands();
  ASSERT_EQ(rows.size(), 364u);
  EXPECT_EQ(rows.front()["original_command"], "清空所有提示");
  EXPECT_EQ(rows.back()["original_command"], "打劫");

  std::map<std::string, int> by_word;
  std::set<std::string> names;
  for (const auto& row : rows) {
    const std::string name = row.at("original_command");
    // insert reports false for a name already seen, which catches a section that appears twice in
    // the embedded text.
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(row.at("custom_command"), name);
    EXPECT_EQ(row.at("source_key"), name);
    EXPECT_EQ(row.at("scope"), "全局");
    EXPECT_EQ(row.at("enabled"), true);
    EXPECT_EQ(row.at("source"), "legacy-global-command");
    EXPECT_EQ(row.at("permission_contract"), "20260826-v2");
    EXPECT_EQ(row.at("permission"), DefaultCommandPermissionFor(name)) << name;
    EXPECT_EQ(row.size(), 8u);
    EXPECT_FALSE(isRetiredCommand(name)) << name;
    by_word[row.at("permission")]++;
  }
  EXPECT_EQ(by_word["普通成员"], 43);
  EXPECT_EQ(by_word["副群主"], 214);
  EXPECT_EQ(by_word["群主"], 13);
  EXPECT_EQ(by_word["超管"], 23);
  EXPECT_EQ(by_word["插件主人"], 71);
  EXPECT_EQ(by_word.size(), 5u);

  // The six retired sections of the text yield nothing.
  for (const char* retired : {"重启框架", "设置加我", "查任务", "备案查询", "拦截检测", "收录查询"}) {
    EXPECT_EQ(names.count(retired), 0u) << retired;
    // Checks that the section really is in the text; without this, the line above would also pass
    // if the section had simply been deleted.
    EXPECT_NE(DefaultCommandsText().find(std::string("[") + retired + "]"), std::string_view::npos) << retired;
  }
  EXPECT_EQ(retiredCommands().size(), 50u);
}

// Only 32 names have a permission line of their own; other commands rely on the fixed tables or
// the fallback.
TEST(DefaultCommands, EmbeddedPermissionTable) {
  const auto& t = embeddedCommandPermissions();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.at("开启群管"), "超管");
  EXPECT_EQ(t.at("测试整点报时"), "副群主");
  EXPECT_EQ(t.at("打劫"), "普通成员");
}

// The first case ends in an ideographic space, which must be trimmed as well; the unknown and the
// empty name both reach the fallback.
TEST(DefaultCommands, PermissionFor) {
  const std::pair<std::string, std::string> cases[] = {
      {" 签到\u3000", "普通成员"}, {"开启群管", "超管"},     {"测试整点报时", "副群主"},
      {"设置权限", "插件主人"},    {"没有的指令", "插件主人"}, {"改头衔", "群主"},
      {"商店列表", "普通成员"},    {"设置名片点赞次数", "超管"}, {"", "插件主人"},
  };
  for (const auto& [name, word] : cases) EXPECT_EQ(DefaultCommandPermissionFor(name), word) << name;
}

// Seven sections give five rows, because the retired one and the unnamed one are dropped.
TEST(DefaultCommands, SectionRules) {
  const std::string text =
      "[ 开启群管 ]\n新指令=\n"
      "[签到]\n"
      "[重启框架]\n新指令=x\n权限=普通成员\n"
      "[]\n新指令=nothing\n"
      "[设置权限]\n新指令=&#91;群主&#93;\n; 权限=普通成员\n# 新指令=no\n权限= 超管 \n"
      "[改头衔]\n新指令=a\n新指令=b\n权限=\n"
      "[签到]\n";
  auto rows = parseDefaultCommands(text);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["original_command"], "开启群管");
  EXPECT_EQ(rows[0]["custom_command"], "开启群管");
  EXPECT_EQ(rows[0]["permission"], "超管");
  EXPECT_EQ(rows[1]["custom_command"], "签到");
  EXPECT_EQ(rows[1]["permission"], "普通成员");
  // The lines beginning with ";" and "#" are ignored, so neither replaces the decoded name or the
  // permission.
  EXPECT_EQ(rows[2]["custom_command"], "[群主]");
  EXPECT_EQ(rows[2]["permission"], "超管");
  // The second of two new names wins, and the blank permission falls back to the looked-up "群主".
  EXPECT_EQ(rows[3]["custom_command"], "b");
  EXPECT_EQ(rows[3]["permission"], "群主");
  EXPECT_EQ(rows[4]["source_key"], "签到");  // two sections, two rows
}

TEST(DefaultCommands, FreshCopiesAndConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> words(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own element and the vector is never resized, so the writes need
    // no lock; the results are read after the joins.
    threads.emplace_back([&words, i] { words[i] = DefaultCommandPermissionFor("测试整点报时"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& w : words) EXPECT_EQ(w, "副群主");

  auto a = DefaultGlobalCommands();
  a[0]["custom_command"] = "changed";
  EXPECT_EQ(DefaultGlobalCommands()[0]["custom_command"], "清空所有提示");
}

}  // namespace
}  // namespace suite
