/*
 * Pins the table that says which arguments each menu command takes, and the text helpers that go
 * with it. The tests check the whole table by its tallies, then a few telling entries in full,
 * then the lookup by name. The last test feeds bullet lines and usage strings straight to the
 * helpers.
 */
#include "suite/menu_contracts.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace suite {
namespace {

using Strings = std::vector<std::string>;

TEST(MenuContracts, ShippedTallies) {
  const auto& table = DefaultMenuCommandContracts();
  EXPECT_EQ(table.size(), 358u);
  int needs_args = 0, refuses_args = 0;
  Strings both;
  for (const auto& [name, c] : table) {
    EXPECT_EQ(name, c.Command);
    EXPECT_EQ(c.Menus.size(), 1u) << name;
    needs_args += c.RequiresArguments();
    refuses_args += c.RejectsArguments();
    if (!c.RequiresArguments() && !c.RejectsArguments()) both.push_back(name);
  }
  EXPECT_EQ(needs_args, 164);
  EXPECT_EQ(refuses_args, 191);
  // The tallies leave no overlap: 164 + 191 + these 3 = 358, so no command both needs and refuses
  // arguments. The comparison is ordered, so it also relies on the order in which the table is
  // walked.
  EXPECT_EQ(both, (Strings{"删群授权", "名片点赞", "查询名片"}));
  for (const char* missing : {"修复默认菜单", "调试入群", "调试邀请", "强踢", "同意", "拒绝"}) {
    EXPECT_FALSE(DefaultMenuCommandContractFor(missing).has_value()) << missing;
  }
}

TEST(MenuContracts, TellingContracts) {
  struct Case {
    const char* command;
    Strings usages;
    const char* primary;
    bool needs_args;
    bool refuses_args;
  };
  // In these rows an empty usage lets the command run bare, a lone empty usage means it refuses
  // arguments, and the primary usage is the first non-empty one: 名片点赞 lists "", "+QQ" and "+QQ
  // 次数", so its primary is "+QQ".
  const std::vector<Case> cases = {
      {"禁言", {"+QQ 10分钟"}, "+QQ 10分钟", true, false},
      {"开启入群欢迎", {""}, "", false, true},
      {"关闭入群欢迎", {""}, "", false, true},
      {"名片点赞", {"", "+QQ", "+QQ 次数"}, "+QQ", false, false},
      {"设置被邀", {"同意", "不处理", "有授权同意"}, "同意", true, false},
      {"猜拳", {"+石头", "+剪刀", "+布"}, "+石头", true, false},
      {"设置休息小时", {"+关闭", "+12-13-14-"}, "+关闭", true, false},
      {"超级ping", {"+域名或IP"}, "+域名或IP", true, false},
      {"上架", {"+[ID]"}, "+[ID]", true, false},
      {"查看钱包", {""}, "", false, true},
      {"删群授权", {"", "+群号"}, "+群号", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = DefaultMenuCommandContractFor(c.command);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Command, c.command);
    EXPECT_EQ(got->Usages, c.usages);
    EXPECT_EQ(got->PrimaryUsage, c.primary);
    EXPECT_EQ(got->RequiresArguments(), c.needs_args);
    EXPECT_EQ(got->RejectsArguments(), c.refuses_args);
  }
  EXPECT_EQ(DefaultMenuCommandContractFor("开启入群欢迎")->Menus, Strings{"入群开关"});
}

TEST(MenuContracts, LookupTrimsAndCopies) {
  auto a = DefaultMenuCommandContractFor(" 禁言\u3000");
  ASSERT_TRUE(a.has_value());
  // Changes the returned value only. The next lookup must still need arguments, which would fail
  // if callers shared the table's own entry.
  a->Usages.clear();
  a->AllowsNoArguments = true;
  EXPECT_TRUE(DefaultMenuCommandContractFor("禁言")->RequiresArguments());
  EXPECT_FALSE(DefaultMenuCommandContractFor("").has_value());
}

TEST(MenuContracts, BulletBodyAndUsage) {
  struct Case {
    const char* line;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"-禁言+QQ", "禁言+QQ"},
      {" - 禁言+QQ ", "禁言+QQ"},
      {"•查看钱包", "查看钱包"},
      {"-•- 查看钱包", "查看钱包"},
      {"-", std::nullopt},
      {"- ", std::nullopt},
      {"---签到直发馒头---", std::nullopt},
      {"----", std::nullopt},
      {"-（说明）", std::nullopt},
      {"- (说明)", std::nullopt},
      {"-[装饰]", std::nullopt},
      {"-【装饰】", std::nullopt},
      {"查白+QQ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(menuCommandBulletBody(c.line), c.body) << c.line;

  EXPECT_EQ(cleanMenuUsage(" +QQ 10分钟（禁言时长可选）"), "+QQ 10分钟");
  EXPECT_EQ(cleanMenuUsage("+QQ (说明)（又一个）"), "+QQ");
  EXPECT_EQ(cleanMenuUsage(""), "");
}

}  // namespace
}  // namespace suite
