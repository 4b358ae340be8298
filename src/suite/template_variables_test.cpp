/*
 * Checks the conversions between the written forms of template variables, and the console lists
 * built from them. One table sends each text through both conversions and back again, and a second
 * test does the same for each entry of the prompt page's list, so a name that converts one way but
 * not the other shows up. The remaining tests cover name clean-up, usage texts, list building and
 * in-place conversion of settings fields. No state is shared between the tests.
 */
#include "suite/template_variables.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace suite {
namespace {

TEST(TemplateVariables, NormalizeAndDisplayTable) {
  struct Case {
    std::string in, canonical, display;
  };
  // A mention takes both passes: "@[对方QQ]" first becomes "@{target_id}" and only then
  // "{target_at}", which the display pass turns into "{艾特目标}".
  const Case cases[] = {
      {"欢迎{对方昵称}加入[消息群名]", "欢迎{target_name}加入{group_name}", "欢迎{目标昵称}加入{当前群名}"},
      {"[对方QQ]{对方QQ}", "{target_id}{target_id}", "{目标QQ}{目标QQ}"},
      {"@[对方QQ]", "{target_at}", "{艾特目标}"},
      {"＠{target_id}", "{target_at}", "{艾特目标}"},
      {"@{user_id}", "{user_at}", "{艾特触发用户}"},
      {"＠{operator_id}!", "{operator_at}!", "{艾特操作人}!"},
      {"[@[对方QQ]] [@[对方昵称]] [@入群QQ]", "{target_at} {target_at} {target_at}",
       "{艾特目标} {艾特目标} {艾特目标}"},
      // "[群主]" loses its brackets, the longer "[群主列表]" is a variable.
      {"[群主]可用 [群主列表]", "群主可用 {owner_list}", "群主可用 {群主列表}"},
      {"[整点报时][定时任务][加好友提醒][邀请进群提醒]", "整点报时定时任务加好友提醒邀请进群提醒",
       "整点报时定时任务加好友提醒邀请进群提醒"},
      // Unknown names and canonical names pass unchanged (display converts known ones).
      {"{foo_bar}[未知]{target_id}", "{foo_bar}[未知]{target_id}", "{foo_bar}[未知]{目标QQ}"},
      // Replaced output is not scanned again within a pass.
      {"[[对方QQ]]", "[{target_id}]", "[{目标QQ}]"},
      {"{状态}[处理]{时间}", "{status}{action}{datetime}", "{当前状态}{处理方式}{当前日期时间}"},
      {"", "", ""},
      {"{", "{", "{"},
  };
  for (const auto& c : cases) {
    // Both functions get the raw input, so the display result also proves that normalising comes
    // first. The streamed input names the failing row.
    EXPECT_EQ(NormalizeTemplateVariables(c.in), c.canonical) << c.in;
    EXPECT_EQ(DisplayTemplateVariables(c.in), c.display) << c.in;
    // Both forms are fixed points of their conversion.
    EXPECT_EQ(NormalizeTemplateVariables(c.canonical), c.canonical) << c.in;
    EXPECT_EQ(DisplayTemplateVariables(c.display), c.display) << c.in;
    // The way back: display text must give the same canonical text as the input it came from.
    EXPECT_EQ(NormalizeTemplateVariables(c.display), c.canonical) << c.in;
  }
}

TEST(TemplateVariables, EveryVariableRoundTrips) {
  // The prompt page lists all 58 variables; each display token normalises
  // back to its canonical name and every token is distinct.
  auto list = templateVariablesForPage("prompt-customization");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 58u);
  std::set<std::string> tokens;
  for (const auto& v : *list) {
    EXPECT_FALSE(v.Description.empty()) << v.Token;
    // insert().second is false for a token already in the set, so two variables sharing one
    // display name fail here.
    EXPECT_TRUE(tokens.insert(v.Token).second) << v.Token;
    const std::string canonical = NormalizeTemplateVariables(v.Token);
    EXPECT_EQ(DisplayTemplateVariables(canonical), v.Token);
    // Drops the outer braces: "{target_id}" has 11 characters, and substr(1, 9) leaves
    // "target_id".
    EXPECT_EQ(CanonicalTemplateVariableName(v.Token), canonical.substr(1, canonical.size() - 2));
  }
}

TEST(TemplateVariables, CanonicalName) {
  // Brackets may be doubled ("[[NewQQ]]") and blanks may stand outside or inside the braces ("{
  // 禁言时间 }"). "some_name" is no alias and only loses its braces.
  const std::pair<std::string, std::string> cases[] = {
      {"  {目标QQ}  ", "target_id"}, {"[[NewQQ]]", "target_id"}, {"{some_name}", "some_name"},
      {"", ""},                      {"当前指令", "command"},    {"菜单权限名", "permission"},
      {"操作管理", "action"},        {"{ 禁言时间 }", "mute_duration"}, {"warning_limit", "warning_limit"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalTemplateVariableName(in), want) << in;
}

TEST(TemplateVariables, Usage) {
  // The first three rows reach the same variable by display name, alias and canonical name. The
  // unknown "{没有这个}" gets the same general text as "{nickname}".
  const std::pair<std::string, std::string> cases[] = {
      {"{警告上限}", "警告系统回复"},
      {"设定次数", "警告系统回复"},
      {"warning_limit", "警告系统回复"},
      {"[全体禁言]", "定时任务内容（必须单独使用）"},
      {"[全体解禁]", "定时任务内容（必须单独使用）"},
      {"{nickname}", "菜单回复、问答回复和事件提示"},
      {"{没有这个}", "菜单回复、问答回复和事件提示"},
      {"[处罚]", "对应操作结果或事件提示"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TemplateVariableUsage(in), want) << in;
}

TEST(TemplateVariables, VariableLists) {
  // A canonical name, an unknown name and a task marker: the unknown one keeps its place in the
  // list with an empty description, and the marker keeps its square brackets.
  auto v = variables({"{user_id}", "{nope}", "[全体禁言]"});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].Token, "{触发用户QQ}");
  EXPECT_EQ(v[0].Description, "触发用户 QQ");
  EXPECT_EQ(v[1].Token, "{nope}");
  EXPECT_EQ(v[1].Description, "");
  EXPECT_EQ(v[2].Token, "[全体禁言]");
  EXPECT_EQ(v[2].Description, "单独作为任务内容时，开启当前群全体禁言");

  auto prompts = templateVariablesForPage("prompt-customization");
  ASSERT_TRUE(prompts);
  // Byte order of the canonical names: "{action}" first, "{whitelist}" last.
  EXPECT_EQ(prompts->front().Token, "{处理方式}");
  EXPECT_EQ(prompts->back().Token, "{白名单列表}");
  EXPECT_EQ(templateVariablesForPage("join-switches")->size(), 12u);
  EXPECT_EQ(templateVariablesForPage("hourly")->size(), 4u);
  EXPECT_FALSE(templateVariablesForPage("dashboard").has_value());

  // A local type with just the two members that applyTemplateVariables touches.
  struct Page {
    std::string ID;
    std::vector<TemplateVariable> Variables;
  };
  auto pages = applyTemplateVariables(std::vector<Page>{{"review", {}}, {"other", {}}});
  ASSERT_EQ(pages[0].Variables.size(), 3u);
  EXPECT_EQ(pages[0].Variables[0].Token, "{有效分钟数}");
  EXPECT_TRUE(pages[1].Variables.empty());
}

TEST(TemplateVariables, NormalizeTemplateFields) {
  // One field per case: an alias to convert, text already in display form, a number, and text
  // without variables.
  nlohmann::json settings = {{"a", "欢迎[对方QQ]"}, {"b", "{目标QQ}"}, {"n", 5}, {"c", "x"}};
  // Only "a" changes, which is enough for true; the number and the missing key are skipped without
  // an error.
  EXPECT_TRUE(normalizeTemplateFields(settings, {"a", "b", "n", "missing"}));
  EXPECT_EQ(settings["a"], "欢迎{目标QQ}");
  EXPECT_EQ(settings["n"], 5);
  // Already in display form: no change reported.
  EXPECT_FALSE(normalizeTemplateFields(settings, {"a", "b", "n", "c"}));
  nlohmann::json not_object = nlohmann::json::array();
  EXPECT_FALSE(normalizeTemplateFields(not_object, {"a"}));
}

}  // namespace
}  // namespace suite
