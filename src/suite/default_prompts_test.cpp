/*
 * Checks the shipped prompt rows and the parser that yields them: field values, unique keys, no
 * retired entries, and placeholders that are already in display form. The first test runs over the
 * embedded text, so editing that text can move its counts and literal prompts. The other two feed
 * small texts to parseDefaultPrompts to pin the 状态 words and the handling of sections.
 */
#include "suite/default_prompts.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/default_commands.h"
#include "suite/default_text.h"
#include "suite/template_variables.h"

namespace suite {
namespace {

TEST(DefaultPrompts, ShippedRows) {
  const auto rows = DefaultGlobalPrompts();
  ASSERT_EQ(rows.size(), 98u);
  EXPECT_EQ(rows.front()["command"], "<内置>群主");
  EXPECT_EQ(rows.back()["command"], "撤回通知");
  std::set<std::string> keys;
  for (const auto& row : rows) {
    const std::string key = row.at("command");
    SCOPED_TRACE(key);
    // insert reports false for a repeated key. The merge adds one row per key, so a second default
    // with the same key would never be installed.
    EXPECT_TRUE(keys.insert(key).second);
    EXPECT_EQ(row.at("source_key"), key);
    EXPECT_EQ(row.at("source"), "legacy-global-prompt");
    EXPECT_EQ(row.at("scope"), "全局");
    EXPECT_EQ(row.at("enabled"), true);
    EXPECT_EQ(row.size(), 6u);
    const std::string prompt = row.at("prompt");
    EXPECT_FALSE(prompt.empty());
    EXPECT_FALSE(isRetiredPrompt(key));
    EXPECT_FALSE(isRetiredCommand(key));
    // Only display forms of known variables: no legacy brackets, and every
    // braced name is an alias of a canonical variable.
    EXPECT_EQ(DisplayTemplateVariables(prompt), prompt);
    EXPECT_EQ(prompt.find('['), std::string::npos);
    EXPECT_EQ(prompt.find("【换行】"), std::string::npos);
    for (size_t open = prompt.find('{'); open != std::string::npos; open = prompt.find('{', open + 1)) {
      const size_t close = prompt.find('}', open);
      // An ASSERT, because close is used to compute the length of the name.
      ASSERT_NE(close, std::string::npos);
      const std::string name = prompt.substr(open + 1, close - open - 1);
      // A display alias resolves to a different, canonical name, so getting the same name back
      // means it is not an alias.
      EXPECT_NE(CanonicalTemplateVariableName(name), name) << name;
    }
  }

  // Gives a copy of the row, or null when the key is absent. Indexing that null with "prompt"
  // yields null again, so a comparison with text fails instead of throwing.
  auto find = [&](const std::string& key) {
    for (const auto& r : rows) {
      if (r.at("command") == key) return r;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(find("<内置>群主")["prompt"], "本指令需要群主或以上才能使用");
  EXPECT_EQ(find("开启群管")["prompt"], "群号：{当前群号}\n状态：群管开启成功");
  EXPECT_EQ(find("禁言")["prompt"], "用户：{艾特目标}\n已将你禁言 {禁言时长}");
  const std::string mute_word = find("触发本群禁言词")["prompt"];
  EXPECT_NE(mute_word.find("{艾特目标}"), std::string::npos);
  EXPECT_NE(mute_word.find("{禁言时长}"), std::string::npos);
  // Three line breaks, hence four lines.
  EXPECT_EQ(std::count(mute_word.begin(), mute_word.end(), '\n'), 3);
  // Compared in canonical form, as the merge does. The merge also searches this text for the
  // "{user_at}，签到成功！" line to derive one of the older prompts, so rewording that line affects
  // which stored prompts it recognises.
  EXPECT_EQ(NormalizeTemplateVariables(find("签到")["prompt"].get<std::string>()),
            "{avatar}\n{user_at}，签到成功！\n====================\n● 今日第 {checkin_rank} 位签到\n"
            "● 获得金币：{coin_award}\n● 当前金币：{coin_balance}\n● 累计签到：{checkin_total} 天\n"
            "● 本月已签：{checkin_month} 天\n● {mantou_status}\n● 当前馒头：{mantou_balance}\n{checkin_time}");
  EXPECT_EQ(find("切换报时文字")["prompt"], "群号：{当前群号}\n报时方式：文字");
  EXPECT_EQ(find("发布公告")["prompt"], "发布完成");

  // The text keeps sections for 17 retired prompts and for 重启框架.
  int retired_sections = 0;
  // Reads the raw lines, because the parsed rows have already lost these sections.
  for (const auto& line : ParseDefaultText(DefaultPromptsText())) {
    if (line.kind == DefaultTextLine::Kind::Header && (isRetiredPrompt(line.name) || isRetiredCommand(line.name))) {
      ++retired_sections;
    }
  }
  EXPECT_EQ(retired_sections, 18);
  EXPECT_EQ(retiredPrompts().size(), 20u);
}

TEST(DefaultPrompts, StateValues) {
  // Words outside the three off values, such as "off" or nothing at all, leave the prompt on. The
  // blank after "=" reaches the status test untouched, so " FALSE " and " 0 " also show that it
  // trims.
  const std::pair<std::string, bool> cases[] = {
      {"假", false}, {" FALSE ", false}, {"False", false}, {"0", false}, {"真", true},
      {"1", true},   {"", true},         {"off", true},    {" 0 ", false},
  };
  for (const auto& [value, enabled] : cases) {
    auto rows = parseDefaultPrompts("[k]\n提示=x\n状态=" + value + "\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["enabled"], enabled) << value;
  }
}

TEST(DefaultPrompts, SectionRules) {
  // The key before the first header lands in a section without a name and is dropped, like the one
  // under "[]". 验证码审核 is a retired prompt and 重启框架 a retired command, so both go.
  auto rows = parseDefaultPrompts(
      "提示=before any header\n"
      "[a]\n状态=真\n"
      "[验证码审核]\n提示=x\n"
      "[重启框架]\n提示=y\n"
      "[ b ]\n提示=one\n提示=two&#91;对方QQ&#93;【换行】\n"
      "[]\n提示=nameless\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["command"], "a");
  EXPECT_EQ(rows[0]["prompt"], "");
  EXPECT_EQ(rows[1]["command"], "b");
  // The last 提示 of a section wins, and the line break at its end is trimmed away.
  EXPECT_EQ(rows[1]["prompt"], "two{目标QQ}");
}

}  // namespace
}  // namespace suite
