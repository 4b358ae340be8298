// The default global commands: the rows of "command-customization" that the
// embedded commands text yields, the default permission of every command and
// the set of retired commands. Pure functions of the built-in text and tables;
// all of them may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace suite {

inline constexpr std::string_view kDefaultCommandSource = "legacy-global-command";
inline constexpr std::string_view kPermissionContract = "20260826-v2";

// The five permission words, highest level first.
inline constexpr std::string_view kPermissionPluginOwner = "插件主人";
inline constexpr std::string_view kPermissionSuperAdmin = "超管";
inline constexpr std::string_view kPermissionGroupOwner = "群主";
inline constexpr std::string_view kPermissionDeputyOwner = "副群主";
inline constexpr std::string_view kPermissionMember = "普通成员";

// The default command rows in text order: original_command, custom_command,
// scope, permission, enabled, source, source_key, permission_contract. Each
// call returns fresh objects the caller may keep or change. Never fails.
std::vector<nlohmann::json> DefaultGlobalCommands();

// The default permission word of a command name (trimmed first): the
// "权限" line of the commands text, then the fixed tables, else "插件主人".
std::string DefaultCommandPermissionFor(std::string_view name);

// The "权限" lines of the commands text (name to word), built on first use.
const std::map<std::string, std::string, std::less<>>& embeddedCommandPermissions();

// Commands the program no longer serves (50 names).
bool isRetiredCommand(std::string_view name);
const std::vector<std::string_view>& retiredCommands();

// Parses a commands text; DefaultGlobalCommands is this over the embedded
// text. Exposed so tests can feed their own text.
std::vector<nlohmann::json> parseDefaultCommands(std::string_view text);

}  // namespace suite
