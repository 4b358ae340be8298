// The built-in defaults of a group's configuration: the 17 join-switch
// settings (join, leave, kick and admin notices), the default settings of the
// 21 feature modules, the per-group configuration object bundling them, and
// the migration that brings stored notice texts still equal to an older
// default up to the current default.
//
// Every builder makes a new value on each call (nothing is cached): the
// caller owns it and may change it freely. Settings maps are JSON objects;
// integers are JSON integers (stored copies read back as doubles), every
// empty list default is its own empty JSON array. Everything here is pure
// and may be called from any thread; the migration functions change only the
// object they are given.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace suite {

// Settings key of the join-switch settings (global and per-group overrides).
inline constexpr std::string_view kJoinSwitchesKey = "join-switches";

// The 21 feature module ids, in table order. Each is also the settings key of
// that module's global settings.
inline constexpr std::array<std::string_view, 21> kFeatureModuleIDs = {
    "lists",          "media-policy",     "review",          "anti-spam",
    "command-cooldown", "entertainment",  "qa",              "feedback-settings",
    "points",         "advertising",      "behavior",        "recall-notice",
    "points-store",   "self-recall",      "hourly",          "voice-system",
    "inactive-members", "webmaster-tools", "mantou",         "card-management",
    "speech",
};

// The current default notice texts (display-form template variables, lines
// joined by LF, no LF at the end).
inline constexpr std::string_view kDefaultJoinNotice =
    "===入群提醒===\nQQ：{目标QQ}\n昵称：{目标昵称}\n群聊：{当前群名}（{当前群号}）\n"
    "当前人数：{当前群人数}\n审核人：{操作人昵称}\n时间：{当前日期时间}";
inline constexpr std::string_view kDefaultKickNotice =
    "===被踢提醒===\nQQ：{目标QQ}\n昵称：{目标昵称}\n操作人：{操作人昵称}\n"
    "状态：已被移出本群\n时间：{当前日期时间}";
inline constexpr std::string_view kDefaultAdminSetNotice =
    "===上管提醒===\nQQ：{目标QQ}\n昵称：{目标昵称}\n状态：已成为群管理员\n时间：{当前日期时间}";
inline constexpr std::string_view kDefaultLeaveNotice =
    "===退群提醒===\nQQ：{目标QQ}\n昵称：{目标昵称}\n状态：已离开本群\n时间：{当前日期时间}";
inline constexpr std::string_view kDefaultAdminUnsetNotice =
    "===下管提醒===\nQQ：{目标QQ}\n昵称：{目标昵称}\n状态：已被取消群管理员\n时间：{当前日期时间}";

// The 17 join-switch defaults (9 booleans, 8 texts) as a new object.
nlohmann::json DefaultJoinSwitchSettings();

// A new object from module id to a new object of that module's defaults
// (21 modules). The lists in it are distinct empty arrays.
nlohmann::json DefaultFeatureModuleSettings();

// A new default group configuration: exactly `features` (6 booleans),
// `modules` (`join-switches` plus the 21 feature modules: 22 entries) and
// `templates` (8 texts). Every map in it is a separate copy.
nlohmann::json DefaultGroupConfiguration();

// The older default notice texts (canonical template variables), keyed by
// the join-switch key whose default each was: 7 entries, in table order.
std::vector<std::pair<std::string_view, std::string>> legacyDefaultNoticeTemplates();

// Replaces every notice text of a join-switch settings object (the global
// "join-switches" settings or one group's overrides) that still equals an
// older default, up to the tolerated differences, with the current default;
// first repairs the QQ line of the join texts. Missing and non-text values
// are left alone; a non-object argument is left alone. Returns whether
// anything changed.
bool migrateDefaultJoinNoticeTemplates(nlohmann::json& settings);

// The comparison form of a notice text: CRLF to LF, half-width label colons
// made full-width, one blank after a full-width label dropped, template
// variables canonical, white space trimmed at both ends.
std::string comparableDefaultNoticeTemplate(std::string_view text);

// Repairs a QQ line of `welcome_content` and `join_email_content` that shows
// the trigger's nickname instead of the target's QQ. A repaired text is
// stored in display form; an unrepaired one stays exactly as it was. Returns
// whether anything changed. Called by migrateDefaultJoinNoticeTemplates.
bool repairMislabelledJoinQQVariable(nlohmann::json& settings);

}  // namespace suite
