// The config.json features of the group-message chain, which work with or
// without the data store: keyword moderation (first link) and the built-in
// fallback commands (last link).
#pragma once

#include <string_view>

namespace plugin::dispatch {

// The answer to 群管帮助 / 群管理帮助.
inline constexpr std::string_view kFallbackHelp =
    "Quorlin群管命令\n群管帮助\n禁言 @成员 10分钟\n解禁 @成员\n全体禁言 / 解除全体禁言\n设管理员 @成员 / 取消管理员 "
    "@成员\n踢出 @成员 / 拉黑踢出 @成员\n设置头衔 @成员 头衔内容\n撤回 @成员 10 / 撤回QQ 10\n群签到\n开启群管功能 / "
    "关闭群管功能（仅插件主人或超管）\n\n说明：管理命令仅群主、管理员或配置的超级管理员可用。";

// Whether a text (prefix removed, trimmed) is one of the fallback
// administration commands.
bool isManagementCommand(std::string_view text);

}  // namespace plugin::dispatch
