#include "suite/default_prompts.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "suite/default_commands.h"
#include "suite/default_text.h"
#include "suite/template_variables.h"

namespace suite {
namespace {

constexpr std::string_view kRetiredPrompts[] = {
    "开启群主监控",   "加监控群",       "改头像",         "<内置>菜单权限不足", "<内置>后台管理",
    "<内置>菜单权限", "验证码审核",     "验证码通过",     "验证码提醒",         "验证码超时检测",
    "邀请进群提醒",   "加好友提醒",     "开启链号码撤回", "添加后管",           "查看后管",
    "号码撤回提醒主人", "整点报时提醒", "定时任务提醒",   "全体禁言提醒",       "通知~",
};

struct PromptSection {
  std::string command;
  std::string prompt;
  bool enabled = true;
};

// The "状态" flag of the built-in prompts text: "假", "false" in any case and
// "0" switch a prompt off; anything else is on. It reads the text's own
// true/false words ("真"/"假"), which no switch test of stored values knows.
bool promptStatusOn(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  return !(v == "假" || v == "0" || base::EqualFold(v, "false"));
}

}  // namespace

const std::vector<std::string_view>& retiredPrompts() {
  static const std::vector<std::string_view> v(std::begin(kRetiredPrompts), std::end(kRetiredPrompts));
  return v;
}

bool isRetiredPrompt(std::string_view key) {
  return std::find(std::begin(kRetiredPrompts), std::end(kRetiredPrompts), key) != std::end(kRetiredPrompts);
}

std::vector<nlohmann::json> parseDefaultPrompts(std::string_view text) {
  std::vector<PromptSection> kept;
  PromptSection current;
  for (const auto& line : ParseDefaultText(text)) {
    if (line.kind == DefaultTextLine::Kind::Header) {
      if (!current.command.empty()) kept.push_back(current);
      current = PromptSection{};
      current.command = std::string(base::TrimSpace(line.name));
      continue;
    }
    if (line.name == "提示") {
      current.prompt = DisplayTemplateVariables(decodeLegacyMenuResponse(line.value));
    } else if (line.name == "状态") {
      current.enabled = promptStatusOn(line.value);
    }
  }
  if (!current.command.empty()) kept.push_back(current);

  std::vector<nlohmann::json> rows;
  rows.reserve(kept.size());
  for (const auto& s : kept) {
    if (isRetiredPrompt(s.command) || isRetiredCommand(s.command)) continue;
    nlohmann::json row = nlohmann::json::object();
    row["command"] = s.command;
    row["scope"] = "全局";
    row["prompt"] = s.prompt;
    row["enabled"] = s.enabled;
    row["source"] = kDefaultPromptSource;
    row["source_key"] = s.command;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<nlohmann::json> DefaultGlobalPrompts() {
  // The embedded text never changes, so it is parsed once; callers get copies.
  static const std::vector<nlohmann::json> parsed = parseDefaultPrompts(DefaultPromptsText());
  return parsed;
}

}  // namespace suite
